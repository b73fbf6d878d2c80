// Package proxyprotocol is the caddy.listeners.proxy_protocol listener wrapper for Caddy builds
// that lack it (it came with Caddy 2.7), on the go-proxyproto library that Debian packages. It
// takes the options of Caddy's own wrapper, "timeout" and "allow", with the same meaning.
package proxyprotocol

import (
	"fmt"
	"net"
	"net/netip"
	"strings"
	"sync"
	"time"

	"github.com/caddyserver/caddy/v2"
	"github.com/caddyserver/caddy/v2/caddyconfig/caddyfile"
	"github.com/pires/go-proxyproto"
	"go.uber.org/zap"
)

func init() {
	caddy.RegisterModule(ListenerWrapper{})
}

// ListenerWrapper reads a PROXY protocol (v1 or v2) header at the start of each connection
// from a trusted peer and takes the client address from it. Place it before the "tls" wrapper.
type ListenerWrapper struct {
	// How long a connection may take to send its header. Default: 5s.
	Timeout caddy.Duration `json:"timeout,omitempty"`
	// CIDR ranges of the peers trusted to send a header. A trusted peer may send one; any
	// other peer is refused. Unix sockets are trusted. Empty: every peer is trusted.
	Allow []string `json:"allow,omitempty"`

	allow  []netip.Prefix
	logger *zap.Logger
}

// CaddyModule returns the Caddy module information.
func (ListenerWrapper) CaddyModule() caddy.ModuleInfo {
	return caddy.ModuleInfo{
		ID:  "caddy.listeners.proxy_protocol",
		New: func() caddy.Module { return new(ListenerWrapper) },
	}
}

// Provision parses the allowed ranges.
func (w *ListenerWrapper) Provision(ctx caddy.Context) error {
	w.logger = ctx.Logger(w)
	if w.Timeout <= 0 {
		w.Timeout = caddy.Duration(5 * time.Second)
	}
	for _, text := range w.Allow {
		prefix, err := netip.ParsePrefix(text)
		if err != nil {
			return fmt.Errorf("proxy_protocol: invalid allow range %q: %v", text, err)
		}
		w.allow = append(w.allow, prefix.Masked())
	}
	return nil
}

func (w *ListenerWrapper) trusted(peer net.Addr) bool {
	if len(w.allow) == 0 || strings.HasPrefix(peer.Network(), "unix") {
		return true
	}
	addrPort, err := netip.ParseAddrPort(peer.String())
	if err != nil {
		return false
	}
	ip := addrPort.Addr().Unmap()
	for _, prefix := range w.allow {
		if prefix.Contains(ip) {
			return true
		}
	}
	return false
}

// WrapListener gives ln's connections their header handling.
func (w *ListenerWrapper) WrapListener(ln net.Listener) net.Listener {
	return &listener{Listener: ln, w: w}
}

type listener struct {
	net.Listener
	w *ListenerWrapper
}

// Accept closes connections from untrusted peers and goes on to the next one: an error here
// would end the server's accept loop for good.
func (l *listener) Accept() (net.Conn, error) {
	for {
		c, err := l.Listener.Accept()
		if err != nil {
			return nil, err
		}
		if l.w.trusted(c.RemoteAddr()) {
			return &conn{Conn: c, header: proxyproto.NewConn(c, proxyproto.WithPolicy(proxyproto.USE)), w: l.w}, nil
		}
		l.w.logger.Debug("refused: peer not in allow", zap.String("peer", c.RemoteAddr().String()))
		_ = c.Close()
	}
}

// conn reads the header once, on first use and within the timeout, so Accept never waits on
// a slow client. It embeds the plain connection: Caddy's logs encode the connection, and the
// library's exported fields would show up there.
type conn struct {
	net.Conn
	header *proxyproto.Conn
	w      *ListenerWrapper
	once   sync.Once
	err    error
}

func (c *conn) readHeader() error {
	c.once.Do(func() {
		_ = c.Conn.SetReadDeadline(time.Now().Add(time.Duration(c.w.Timeout)))
		_, c.err = c.header.Read(nil) // parses the header only
		_ = c.Conn.SetReadDeadline(time.Time{})
		if c.err != nil {
			c.w.logger.Debug("refused: invalid PROXY header",
				zap.String("peer", c.Conn.RemoteAddr().String()), zap.Error(c.err))
			_ = c.Conn.Close()
		}
	})
	return c.err
}

func (c *conn) Read(b []byte) (int, error) {
	if err := c.readHeader(); err != nil {
		return 0, err
	}
	return c.header.Read(b)
}

// RemoteAddr is the client named by the header, or the peer when it sent none (or LOCAL).
func (c *conn) RemoteAddr() net.Addr {
	if c.readHeader() == nil {
		if h := c.header.ProxyHeader(); h != nil && !h.Command.IsLocal() && h.SourceAddr != nil {
			return h.SourceAddr
		}
	}
	return c.Conn.RemoteAddr()
}

func (c *conn) LocalAddr() net.Addr {
	if c.readHeader() == nil {
		if h := c.header.ProxyHeader(); h != nil && !h.Command.IsLocal() && h.DestinationAddr != nil {
			return h.DestinationAddr
		}
	}
	return c.Conn.LocalAddr()
}

// UnmarshalCaddyfile reads
//
//	proxy_protocol {
//		timeout <duration>
//		allow <cidrs...>
//	}
func (w *ListenerWrapper) UnmarshalCaddyfile(d *caddyfile.Dispenser) error {
	for d.Next() {
		if d.NextArg() {
			return d.ArgErr()
		}
		for d.NextBlock(0) {
			switch d.Val() {
			case "timeout":
				if !d.NextArg() {
					return d.ArgErr()
				}
				t, err := caddy.ParseDuration(d.Val())
				if err != nil {
					return d.Errf("parsing proxy_protocol timeout: %v", err)
				}
				w.Timeout = caddy.Duration(t)
			case "allow":
				w.Allow = append(w.Allow, d.RemainingArgs()...)
			default:
				return d.Errf("unrecognized proxy_protocol option '%s'", d.Val())
			}
		}
	}
	return nil
}

var (
	_ caddy.Provisioner     = (*ListenerWrapper)(nil)
	_ caddy.ListenerWrapper = (*ListenerWrapper)(nil)
	_ caddyfile.Unmarshaler = (*ListenerWrapper)(nil)
)
