// The sibling metrics agent's end of the local link, for end-to-end tests: it listens on the Unix socket the
// query agent dials, decodes the query samples the agent forwards, and sends the agent the records a test
// asks for. It stops by itself after --max-seconds.
//
//	gob-peer serve --socket PATH --out FILE --records FILE [--max-seconds 300]
//
// --out gets one JSON object per line: {"kind":"connected"}, each decoded sample (as decode-samples prints
// it), {"kind":"sent",...} for each record written to a connection, and {"kind":"closed","error":...}.
// --records is read again every 50 ms: each new line is one JSON record {"type":1,"name":"sql_mode",
// "value":"ANSI_QUOTES"} that is sent to every connected agent; an agent that connects later first gets all
// the records given so far, as a sibling reports its current state to a newcomer.
package main

import (
	"bufio"
	"encoding/gob"
	"encoding/json"
	"errors"
	"flag"
	"io"
	"net"
	"os"
	"path/filepath"
	"strings"
	"sync"
	"time"
)

type peerConn struct {
	conn net.Conn
	mu   sync.Mutex // the backlog and new records may be written from two goroutines
	enc  *gob.Encoder
}

type server struct {
	mu      sync.Mutex
	out     *os.File
	conns   map[*peerConn]bool
	records []MetricAgentData
}

func (s *server) emit(v interface{}) {
	b, err := json.Marshal(v)
	if err != nil {
		die("json: %v", err)
	}
	s.mu.Lock()
	defer s.mu.Unlock()
	s.out.Write(append(b, '\n'))
}

// send writes one record to one connection; the caller holds no lock on the output.
func (s *server) send(c *peerConn, d MetricAgentData) {
	c.mu.Lock()
	err := c.enc.Encode(d)
	c.mu.Unlock()
	if err != nil {
		s.emit(map[string]interface{}{"kind": "send-error", "error": err.Error()})
		return
	}
	m := agentJSON(d)
	m["kind"] = "sent"
	m["time"] = float64(time.Now().UnixNano()) / 1e9
	s.emit(m)
}

func (s *server) handle(conn net.Conn) {
	c := &peerConn{conn: conn, enc: gob.NewEncoder(conn)}
	s.emit(map[string]interface{}{"kind": "connected", "time": float64(time.Now().UnixNano()) / 1e9})
	s.mu.Lock()
	backlog := append([]MetricAgentData(nil), s.records...)
	s.conns[c] = true
	s.mu.Unlock()
	for _, d := range backlog {
		s.send(c, d)
	}
	dec := gob.NewDecoder(conn)
	var err error
	for {
		var q QuerySample
		if err = dec.Decode(&q); err != nil {
			break
		}
		m := sampleJSON(q)
		m["time"] = float64(time.Now().UnixNano()) / 1e9
		s.emit(m)
	}
	s.mu.Lock()
	delete(s.conns, c)
	s.mu.Unlock()
	conn.Close()
	text := ""
	if err != io.EOF {
		text = err.Error()
	}
	s.emit(map[string]interface{}{"kind": "closed", "error": text})
}

// pollRecords sends every line added to the records file since the last look.
func (s *server) pollRecords(path string) {
	done := 0
	for {
		time.Sleep(50 * time.Millisecond)
		data, err := os.ReadFile(path)
		if err != nil {
			continue
		}
		lines := strings.Split(string(data), "\n")
		// Only complete lines count; the writer may be in the middle of one.
		for ; done < len(lines)-1; done++ {
			line := strings.TrimSpace(lines[done])
			if line == "" {
				continue
			}
			var r struct {
				Type  uint8
				Name  string
				Value string
			}
			if err := json.Unmarshal([]byte(line), &r); err != nil {
				die("records line %q: %v", line, err)
			}
			d := MetricAgentData{r.Type, r.Name, r.Value}
			s.mu.Lock()
			s.records = append(s.records, d)
			var targets []*peerConn
			for c := range s.conns {
				targets = append(targets, c)
			}
			s.mu.Unlock()
			for _, c := range targets {
				s.send(c, d)
			}
		}
	}
}

func serve(args []string) {
	fs := flag.NewFlagSet("serve", flag.ExitOnError)
	socket := fs.String("socket", "", "Unix socket path to listen on")
	outPath := fs.String("out", "", "JSON lines of what was received and sent")
	records := fs.String("records", "", "JSON lines of records to send")
	maxSeconds := fs.Float64("max-seconds", 300, "stop after this long")
	fs.Parse(args)
	if *socket == "" || *outPath == "" || *records == "" {
		die("serve needs --socket, --out and --records")
	}
	if err := os.MkdirAll(filepath.Dir(*socket), 0o755); err != nil {
		die("%v", err)
	}
	os.Remove(*socket)
	ln, err := net.Listen("unix", *socket)
	if err != nil {
		die("listen: %v", err)
	}
	os.Chmod(*socket, 0o700)
	out, err := os.Create(*outPath)
	if err != nil {
		die("%v", err)
	}
	s := &server{out: out, conns: map[*peerConn]bool{}}
	go s.pollRecords(*records)
	go func() {
		time.Sleep(time.Duration(*maxSeconds * float64(time.Second)))
		ln.Close()
		os.Remove(*socket)
		os.Exit(0)
	}()
	// The test reads the output while the peer runs; every line is written whole and unbuffered.
	w := bufio.NewWriter(os.Stdout)
	w.WriteString("listening " + *socket + "\n")
	w.Flush()
	for {
		conn, err := ln.Accept()
		if errors.Is(err, net.ErrClosed) {
			os.Exit(0) // the time is up
		}
		if err != nil {
			die("accept: %v", err)
		}
		go s.handle(conn)
	}
}
