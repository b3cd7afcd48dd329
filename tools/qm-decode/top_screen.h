// The full-screen terminal of qm-decode top (ncurses). The terminal is given back as it was by Close, which
// the destructor calls, so every way out of the view (quit, a signal, an error) restores it. Only
// attributes (bold, reverse) mark things: monochrome terminals show the same.
#pragma once

#include <string>
#include <vector>

struct screen;

namespace qm::decode::top {

class Screen {
 public:
  enum class Style { kPlain, kTitle, kHead, kHighlight };
  struct Line {
    std::string text;  // already cut to the width
    Style style = Style::kPlain;
  };

  // Takes over the terminal; an empty message on success, else why it could not.
  std::string Open();
  void Close();
  ~Screen() { Close(); }

  size_t Width() const;
  size_t Height() const;
  // The next key typed, or -1 when none is waiting (never waits).
  int Key();
  void Draw(const std::vector<Line>& lines);

 private:
  struct screen* screen_ = nullptr;
};

// Keys as Key returns them.
bool IsUp(int key);
bool IsDown(int key);
bool IsEnter(int key);
// Escape or backspace: back out of the details.
bool IsBack(int key);

}  // namespace qm::decode::top
