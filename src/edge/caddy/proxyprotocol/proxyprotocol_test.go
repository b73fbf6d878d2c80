package proxyprotocol

import (
	"io"
	"net"
	"testing"
	"time"

	"github.com/caddyserver/caddy/v2"
)

func listen(t *testing.T, allow ...string) net.Listener {
	t.Helper()
	w := &ListenerWrapper{Allow: allow, Timeout: caddy.Duration(300 * time.Millisecond)}
	if err := w.Provision(caddy.Context{}); err != nil {
		t.Fatal(err)
	}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { ln.Close() })
	return w.WrapListener(ln)
}

// serve accepts one connection and reports the client address it shows and the first 5 bytes.
func serve(ln net.Listener) <-chan string {
	out := make(chan string, 1)
	go func() {
		c, err := ln.Accept()
		if err != nil {
			out <- "accept failed"
			return
		}
		defer c.Close()
		buf := make([]byte, 5)
		if _, err := io.ReadFull(c, buf); err != nil {
			out <- c.RemoteAddr().String() + " read failed"
			return
		}
		out <- c.RemoteAddr().String() + " " + string(buf)
	}()
	return out
}

func TestConnections(t *testing.T) {
	cases := []struct {
		name, from, send, want string
		allow                  []string
	}{
		{"v1 header from a trusted peer", "127.0.0.1", "PROXY TCP4 203.0.113.7 127.0.0.1 4000 18743\r\nhello", "203.0.113.7:4000 hello", []string{"127.0.0.1/32"}},
		{"v6 client in a v1 header", "127.0.0.1", "PROXY TCP6 2001:db8::7 ::1 4000 18743\r\nhello", "[2001:db8::7]:4000 hello", []string{"127.0.0.0/8"}},
		{"a trusted peer may send no header", "127.0.0.1", "hello", "127.0.0.1:* hello", []string{"127.0.0.1/32"}},
		{"every peer is trusted without allow", "127.0.0.2", "PROXY TCP4 198.51.100.1 127.0.0.1 5 6\r\nhello", "198.51.100.1:5 hello", nil},
		{"a malformed header fails the read", "127.0.0.1", "PROXY TCP4 nonsense\r\nhello", "127.0.0.1:* read failed", []string{"127.0.0.1/32"}},
		{"a silent client is dropped after the timeout", "127.0.0.1", "", "127.0.0.1:* read failed", []string{"127.0.0.1/32"}},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			ln := listen(t, tc.allow...)
			got := serve(ln)
			d := net.Dialer{LocalAddr: &net.TCPAddr{IP: net.ParseIP(tc.from)}}
			c, err := d.Dial("tcp", ln.Addr().String())
			if err != nil {
				t.Fatal(err)
			}
			defer c.Close()
			if _, err := c.Write([]byte(tc.send)); err != nil {
				t.Fatal(err)
			}
			select {
			case g := <-got:
				if !matches(g, tc.want) {
					t.Fatalf("got %q, want %q", g, tc.want)
				}
			case <-time.After(3 * time.Second):
				t.Fatal("no connection served")
			}
		})
	}
}

// matches compares with "*" standing for a port number.
func matches(got, want string) bool {
	for i, j := 0, 0; ; {
		switch {
		case j == len(want):
			return i == len(got)
		case want[j] == '*':
			for i < len(got) && got[i] >= '0' && got[i] <= '9' {
				i++
			}
			j++
		case i < len(got) && got[i] == want[j]:
			i++
			j++
		default:
			return false
		}
	}
}

func TestUntrustedPeerIsRefusedAndTheListenerGoesOn(t *testing.T) {
	ln := listen(t, "127.0.0.1/32")
	got := serve(ln)
	d := net.Dialer{LocalAddr: &net.TCPAddr{IP: net.ParseIP("127.0.0.2")}}
	refused, err := d.Dial("tcp", ln.Addr().String())
	if err != nil {
		t.Fatal(err)
	}
	defer refused.Close()
	refused.Write([]byte("PROXY TCP4 203.0.113.7 127.0.0.1 4000 18743\r\nhello"))
	_ = refused.SetReadDeadline(time.Now().Add(2 * time.Second))
	// closed with our bytes unread: an end of stream or a reset, never a wait
	n, err := refused.Read(make([]byte, 1))
	if ne, timeout := err.(net.Error); err == nil || (timeout && ne.Timeout()) {
		t.Fatalf("untrusted peer not closed: %d bytes, %v", n, err)
	}
	ok, err := net.Dial("tcp", ln.Addr().String())
	if err != nil {
		t.Fatal(err)
	}
	defer ok.Close()
	ok.Write([]byte("PROXY TCP4 203.0.113.8 127.0.0.1 4001 18743\r\nworld"))
	if g := <-got; g != "203.0.113.8:4001 world" {
		t.Fatalf("next connection: %q", g)
	}
}

func TestAllowTakesCIDRRanges(t *testing.T) {
	for _, bad := range []string{"127.0.0.1", "example", "10.0.0.0/33"} {
		w := &ListenerWrapper{Allow: []string{bad}}
		if err := w.Provision(caddy.Context{}); err == nil {
			t.Errorf("allow %q accepted", bad)
		}
	}
	w := &ListenerWrapper{}
	if err := w.Provision(caddy.Context{}); err != nil || time.Duration(w.Timeout) != 5*time.Second {
		t.Fatalf("default timeout %v, %v", time.Duration(w.Timeout), err)
	}
}
