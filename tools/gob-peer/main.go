// gob-peer is an independent reader and writer of the agent's record stream, built on Go's encoding/gob.
// The tests use it to check that what the agent writes decodes with the reference implementation, and that
// the agent reads what the reference writes, including fields it does not know.
//
//	gob-peer decode-observations FILE...  each FILE holds one datagram: a batch of observations
//	gob-peer decode-samples FILE          a stream of query samples until its end
//	gob-peer write-records FILE           agent data, query samples and an observation batch, written with
//	                                      record types that carry extra fields; prints what it wrote
//	gob-peer encode-agent-data FILE       two MetricAgentData records, for a byte-for-byte comparison
//	gob-peer serve --socket PATH ...      the sibling's end of the live link (serve.go)
//
// Decoded and written records are printed one JSON object per line in one normalised form.
package main

import (
	"encoding/gob"
	"encoding/json"
	"fmt"
	"io"
	"os"
)

type Observation struct {
	Host      uint64
	Name      string
	Value     float64
	Type      uint8
	Timestamp uint32
	Rate      float64
}

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

// A newer peer's record: other field order and fields the agent does not know.
type MetricAgentDataV2 struct {
	Value  string
	Labels []string
	Type   uint8
	Origin struct {
		Zone   string
		Weight int64
	}
	Name   string
	Counts map[string]int32
}

type Explain struct {
	Id           int64
	SelectType   string
	Table        string
	Partitions   string
	Type         string
	PossibleKeys string
	Key          string
	KeyLen       int64
	Ref          string
	Rows         int64
	Filtered     float32
	Extra        string
}

type QueryWarning struct {
	Level   string
	Code    int64
	Message string
}

type ExplainError struct {
	Code    int64
	Message string
}

type QuerySample struct {
	Query          uint64
	Database       string
	User           string
	Origin         string
	Host           uint64
	Ts             uint32
	Latency        float64
	Text           []byte
	Truncated      bool
	SampleError    string
	SampleWarnings uint32
	Explain        *Explain
	Plan           interface{}
	Warnings       []QueryWarning
	ExplainError   *ExplainError
	ConnectionId   string
}

// QuerySample as a newer peer might write it: an unknown field first and one at the end.
type QuerySampleV2 struct {
	Schema         []int64
	Query          uint64
	Database       string
	User           string
	Origin         string
	Host           uint64
	Ts             uint32
	Latency        float64
	Text           []byte
	Truncated      bool
	SampleError    string
	SampleWarnings uint32
	Explain        *Explain
	Plan           interface{}
	Warnings       []QueryWarning
	ExplainError   *ExplainError
	ConnectionId   string
	Digest         string
}

func die(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "gob-peer: "+format+"\n", args...)
	os.Exit(1)
}

func printJSON(v interface{}) {
	b, err := json.Marshal(v)
	if err != nil {
		die("json: %v", err)
	}
	fmt.Println(string(b))
}

func observationJSON(o Observation) map[string]interface{} {
	return map[string]interface{}{"kind": "observation", "host": o.Host, "name": o.Name, "value": o.Value,
		"type": string(rune(o.Type)), "ts": o.Timestamp, "rate": o.Rate}
}

func sampleJSON(s QuerySample) map[string]interface{} {
	m := map[string]interface{}{"kind": "sample", "query": fmt.Sprintf("%016x", s.Query), "database": s.Database,
		"user": s.User, "origin": s.Origin, "host": s.Host, "ts": s.Ts, "latency": s.Latency,
		"text": fmt.Sprintf("%x", s.Text), "truncated": s.Truncated, "error": s.SampleError,
		"warnings_count": s.SampleWarnings, "connection_id": s.ConnectionId}
	if s.Explain != nil {
		e := s.Explain
		m["explain"] = []interface{}{e.Id, e.SelectType, e.Table, e.Partitions, e.Type, e.PossibleKeys, e.Key,
			e.KeyLen, e.Ref, e.Rows, e.Filtered, e.Extra}
	}
	if s.Plan != nil {
		m["plan"] = fmt.Sprint(s.Plan)
	}
	var ws []interface{}
	for _, w := range s.Warnings {
		ws = append(ws, []interface{}{w.Level, w.Code, w.Message})
	}
	if ws != nil {
		m["warnings"] = ws
	}
	if s.ExplainError != nil {
		m["explain_error"] = []interface{}{s.ExplainError.Code, s.ExplainError.Message}
	}
	return m
}

func agentJSON(d MetricAgentData) map[string]interface{} {
	return map[string]interface{}{"kind": "agent", "type": d.Type, "name": d.Name, "value": d.Value}
}

func create(path string) *os.File {
	f, err := os.Create(path)
	if err != nil {
		die("%v", err)
	}
	return f
}

func main() {
	if len(os.Args) < 3 {
		die("usage: gob-peer decode-observations|decode-samples|write-records|encode-agent-data FILE... | serve --socket PATH ...")
	}
	switch os.Args[1] {
	case "serve":
		serve(os.Args[2:])
	case "decode-observations":
		for _, path := range os.Args[2:] {
			f, err := os.Open(path)
			if err != nil {
				die("%v", err)
			}
			var batch []Observation
			if err := gob.NewDecoder(f).Decode(&batch); err != nil {
				die("%s: %v", path, err)
			}
			f.Close()
			for _, o := range batch {
				printJSON(observationJSON(o))
			}
		}
	case "decode-samples":
		f, err := os.Open(os.Args[2])
		if err != nil {
			die("%v", err)
		}
		dec := gob.NewDecoder(f)
		for {
			var s QuerySample
			err := dec.Decode(&s)
			if err == io.EOF {
				break
			}
			if err != nil {
				die("decode: %v", err)
			}
			printJSON(sampleJSON(s))
		}
	case "write-records":
		f := create(os.Args[2])
		enc := gob.NewEncoder(f)
		agents := []MetricAgentDataV2{
			{Type: 1, Name: "sql_mode", Value: "ANSI_QUOTES,STRICT_TRANS_TABLES", Labels: []string{"a", "b"},
				Counts: map[string]int32{"x": 1}},
			{Type: 2, Name: "10.0.0.5:51234", Value: "42\napp\nshop"},
		}
		agents[1].Origin.Zone = "eu"
		agents[1].Origin.Weight = -3
		for _, a := range agents {
			if err := enc.Encode(a); err != nil {
				die("encode: %v", err)
			}
			printJSON(agentJSON(MetricAgentData{a.Type, a.Name, a.Value}))
		}
		samples := []QuerySampleV2{
			{Schema: []int64{1, -2}, Query: 0xfedcba9876543210, Database: "shop", User: "app", Origin: "[fe80::1]:3306",
				Host: 7, Ts: 1700000000, Latency: 1.5, Text: []byte("select \"x\"\n\x00\xff"), Truncated: true,
				SampleError: "1064", SampleWarnings: 2,
				Explain: &Explain{Id: 1, SelectType: "SIMPLE", Table: "t", Type: "ALL", KeyLen: -1, Rows: 1000,
					Filtered: 12.5, Extra: "Using where"},
				Plan:         "{\"query_block\":{}}",
				Warnings:     []QueryWarning{{"Note", 1003, "rewritten"}, {"Warning", 1265, ""}},
				ExplainError: &ExplainError{1146, "no such table"}, ConnectionId: "42", Digest: "select ?"},
			{Query: 1},
		}
		for _, s := range samples {
			if err := enc.Encode(s); err != nil {
				die("encode: %v", err)
			}
			printJSON(sampleJSON(QuerySample{s.Query, s.Database, s.User, s.Origin, s.Host, s.Ts, s.Latency, s.Text,
				s.Truncated, s.SampleError, s.SampleWarnings, s.Explain, s.Plan, s.Warnings, s.ExplainError,
				s.ConnectionId}))
		}
		batch := []Observation{{7, "host.queries.q.00000000000abcde.tput", 3, 'c', 1700000001, 0},
			{0, "agents.qm_mysql_query.queries.tput", 1e6, 'd', 1700000001, 0.25}}
		if err := enc.Encode(batch); err != nil {
			die("encode: %v", err)
		}
		for _, o := range batch {
			printJSON(observationJSON(o))
		}
		f.Close()
	case "encode-agent-data":
		f := create(os.Args[2])
		enc := gob.NewEncoder(f)
		for i := 0; i < 2; i++ {
			if err := enc.Encode(MetricAgentData{1, "sql_mode", "ANSI"}); err != nil {
				die("encode: %v", err)
			}
		}
		f.Close()
	default:
		die("unknown mode %s", os.Args[1])
	}
}
