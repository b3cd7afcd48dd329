#include "qm-decode/top_screen.h"

#include <curses.h>

#include <clocale>
#include <cstdio>

namespace qm::decode::top {

std::string Screen::Open() {
  // UTF-8 text (µ, …) is drawn as such when the terminal's locale says so.
  std::setlocale(LC_ALL, "");
  screen_ = newterm(nullptr, stdout, stdin);
  if (!screen_) return "cannot use this terminal (is TERM set?)";
  set_term(screen_);
  cbreak();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  curs_set(0);
  // Escape alone leaves the details view: do not wait long for the rest of an escape sequence.
  set_escdelay(25);
  return {};
}

void Screen::Close() {
  if (!screen_) return;
  endwin();
  delscreen(screen_);
  screen_ = nullptr;
  std::fflush(stdout);
}

size_t Screen::Width() const { return screen_ ? size_t(COLS) : 80; }
size_t Screen::Height() const { return screen_ ? size_t(LINES) : 24; }

int Screen::Key() {
  if (!screen_) return -1;
  const int k = getch();
  return k == ERR ? -1 : k;
}

void Screen::Draw(const std::vector<Line>& lines) {
  if (!screen_) return;
  erase();
  const int rows = LINES;
  for (int y = 0; y < rows && size_t(y) < lines.size(); y++) {
    const Line& l = lines[size_t(y)];
    attr_t a = A_NORMAL;
    if (l.style == Style::kTitle) a = A_BOLD;
    if (l.style == Style::kHead) a = A_REVERSE;
    if (l.style == Style::kHighlight) a = A_STANDOUT | A_BOLD;
    attrset(a);
    mvaddstr(y, 0, l.text.c_str());
    // A highlighted or head line runs to the right edge, so that the bar shows where the text ends.
    if (a & (A_REVERSE | A_STANDOUT)) {
      int cy = 0, cx = 0;
      getyx(stdscr, cy, cx);
      if (cy == y)
        for (int x = cx; x < COLS; x++) addch(' ');
    }
  }
  attrset(A_NORMAL);
  refresh();
}

bool IsUp(int key) { return key == KEY_UP || key == 'k'; }
bool IsDown(int key) { return key == KEY_DOWN || key == 'j'; }
bool IsEnter(int key) { return key == KEY_ENTER || key == '\n' || key == '\r'; }
bool IsBack(int key) { return key == 27 || key == KEY_BACKSPACE || key == 127; }

}  // namespace qm::decode::top
