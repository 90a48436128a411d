// An independent QUIC peer for the endpoint's interop tests, on quic-go.
//
// It speaks TLS 1.3 with a self-signed certificate for its Ed25519 key (or,
// to test refusals, an ECDSA certificate or none), accepts exactly one
// Ed25519 certificate from the other side and prints one line per event on
// standard output:
//
//   listening <port> <id>        (listen mode, once bound)
//   connected <peer id>          (handshake done)
//   dial error <text>            (handshake refused or failed)
//   answer <bytes> <sha256>      (echo script: what came back)
//   read reset code=<n> | read ok <bytes> | read error <text>
//   write stopped code=<n> | write error <text>
//   forwarding <port>            (forward script: local TCP port; with -lazy
//                                 before "connected", which then waits for
//                                 the first local connection)
//   closed app code=<n> reason=<text> | closed idle | closed other <text>
//   flood closed <n>             (flood mode: the n-th connection the other
//                                 side closed, code 0)
//   flood done dialled=<n> closed=<n> failed=<n>
//   streams ready <n>            (streams mode: every stream has sent what it
//                                 sends, and an idle one has had its answer)
//   stream ended <n>             (streams mode: the n-th stream the other side
//                                 ended: its answer's end, a reset, or a stop)
//   calls ok=<n> reset=<n> failed=<n> (streams mode, kind call: once done)
//
// Streams mode dials once and keeps -count streams of one -kind on the
// connection, each carrying the request in the file -request, until
// standard input ends:
//   call    the request, the end of its side (-hold later) and the answer
//           to its end, -rounds times each on a stream of its own; a reset
//           stream is counted and its call made again on a new one while
//           -retry lasts
//   idle    the request, then the answer read as it comes; the stream stays
//   half    the first 10 bytes of the request, then nothing more
//   noread  the request -pipeline times over, never reading an answer
//   drip    the request -rate bytes a second, in pieces every 100 ms; a
//           stream the other side ends is opened again at once
// With -conns, streams mode keeps that many such connections, each with a
// key of its own; with -redial, a connection the other side refuses (its
// dial fails, or an idle stream ends before its answer) is dialled again
// with a fresh key, until one holds.
//
// Flood mode keeps -peers connections that open no stream, each dialled with
// a key of its own and dialled anew (with a fresh key) once the other side
// closes it or the dial fails, until standard input ends.
//
// In flood and streams mode, -from lists the local IP addresses the
// connections are dialled from, one after another (by default the system
// picks one).
package main

import (
	"context"
	"crypto/ecdsa"
	"crypto/ed25519"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"net"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var out sync.Mutex

// Closed once standard input ends (streams mode).
var stdinDone = make(chan struct{})

func stdinEnded() bool {
	select {
	case <-stdinDone:
		return true
	default:
		return false
	}
}

// Whether a refused connection is dialled again (-redial).
var redialing bool

// The local addresses connections are dialled from, in turn (-from).
var sources []string
var nextSource int64

// dial dials addr from the next of the sources, on a socket of its own
// that goes with the connection; with none, as quic.DialAddrContext does.
func dial(ctx context.Context, addr string, tconf *tls.Config, qconf *quic.Config) (quic.Connection, error) {
	if len(sources) == 0 {
		return quic.DialAddrContext(ctx, addr, tconf, qconf)
	}
	remote, err := net.ResolveUDPAddr("udp", addr)
	if err != nil {
		return nil, err
	}
	from := sources[int(atomic.AddInt64(&nextSource, 1)-1)%len(sources)]
	pconn, err := net.ListenUDP("udp", &net.UDPAddr{IP: net.ParseIP(from)})
	if err != nil {
		return nil, err
	}
	host, _, _ := net.SplitHostPort(addr)
	conn, err := quic.DialContext(ctx, pconn, remote, host, tconf, qconf)
	if err != nil {
		pconn.Close()
		return nil, err
	}
	go func() {
		<-conn.Context().Done()
		pconn.Close()
	}()
	return conn, nil
}

func say(format string, args ...interface{}) {
	out.Lock()
	defer out.Unlock()
	fmt.Printf(format+"\n", args...)
	os.Stdout.Sync()
}

func certificate(kind string, seed []byte) ([]tls.Certificate, error) {
	if kind == "none" {
		return nil, nil
	}
	template := &x509.Certificate{
		SerialNumber: big.NewInt(time.Now().UnixNano()),
		Subject:      pkix.Name{CommonName: "quic-peer"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
	}
	var pub, priv interface{}
	if kind == "ecdsa" {
		k, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
		if err != nil {
			return nil, err
		}
		pub, priv = &k.PublicKey, k
	} else {
		k := ed25519.NewKeyFromSeed(seed)
		pub, priv = k.Public(), k
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, pub, priv)
	if err != nil {
		return nil, err
	}
	return []tls.Certificate{{Certificate: [][]byte{der}, PrivateKey: priv}}, nil
}

// peerCheck accepts exactly one certificate with an Ed25519 key, matching
// `want` when set.
func peerCheck(want string) func([][]byte, [][]*x509.Certificate) error {
	return func(raw [][]byte, _ [][]*x509.Certificate) error {
		if len(raw) != 1 {
			return errors.New("want exactly one certificate")
		}
		cert, err := x509.ParseCertificate(raw[0])
		if err != nil {
			return err
		}
		key, ok := cert.PublicKey.(ed25519.PublicKey)
		if !ok {
			return errors.New("certificate key is not Ed25519")
		}
		if want != "" && hex.EncodeToString(key) != want {
			return fmt.Errorf("peer is %x, want %s", key, want)
		}
		return nil
	}
}

func peerID(conn quic.Connection) string {
	certs := conn.ConnectionState().TLS.PeerCertificates
	if len(certs) == 0 {
		return "none"
	}
	if key, ok := certs[0].PublicKey.(ed25519.PublicKey); ok {
		return hex.EncodeToString(key)
	}
	return "not-ed25519"
}

func describeClose(err error) string {
	var app *quic.ApplicationError
	var idle *quic.IdleTimeoutError
	switch {
	case errors.As(err, &app):
		return fmt.Sprintf("app code=%d reason=%s", app.ErrorCode, app.ErrorMessage)
	case errors.As(err, &idle):
		return "idle"
	default:
		return "other " + err.Error()
	}
}

func describeStreamError(prefix string, err error) {
	var se *quic.StreamError
	if errors.As(err, &se) {
		if prefix == "read" {
			say("read reset code=%d", se.ErrorCode)
		} else {
			say("write stopped code=%d", se.ErrorCode)
		}
		return
	}
	say("%s error %v", prefix, err)
}

func waitClosed(conn quic.Connection) {
	for {
		s, err := conn.AcceptStream(context.Background())
		if err != nil {
			say("closed %s", describeClose(err))
			return
		}
		go echo(s)
	}
}

func pattern(n int) []byte {
	b := make([]byte, n)
	x := uint32(12345)
	for i := range b {
		x ^= x << 13
		x ^= x >> 17
		x ^= x << 5
		b[i] = byte(x)
	}
	return b
}

func echo(s quic.Stream) {
	io.Copy(s, s)
	s.Close()
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: quic_peer dial|listen [flags]")
		os.Exit(2)
	}
	mode := os.Args[1]
	fs := flag.NewFlagSet(mode, flag.ExitOnError)
	addr := fs.String("addr", "127.0.0.1:0", "address to dial or listen on")
	id := fs.String("id", "", "endpoint id to require of the server (dial)")
	keyHex := fs.String("key", "", "64 hex digits of this peer's Ed25519 seed")
	alpn := fs.String("alpn", "tazu-rpc/arrow-mux/1", "application protocol")
	certKind := fs.String("cert", "ed25519", "ed25519, ecdsa or none")
	script := fs.String("script", "echo", "echo, codes, hold or forward (dial)")
	size := fs.Int("bytes", 1000, "bytes the echo script sends")
	stdinClose := fs.Bool("stdin-close", false, "close the connection (code 0) when standard input ends (dial)")
	peers := fs.Int("peers", 1, "connections the flood holds at once (flood)")
	lazy := fs.Bool("lazy", false, "forward: listen first and dial on the first local connection (dial)")
	count := fs.Int("count", 1, "streams held at once (streams)")
	kind := fs.String("kind", "call", "call, idle, half or noread (streams)")
	requestFile := fs.String("request", "", "file holding one request (streams)")
	rounds := fs.Int("rounds", 1, "calls per stream slot (streams, call)")
	retry := fs.Duration("retry", 0, "how long a reset call is made again (streams, call)")
	pipeline := fs.Int("pipeline", 1, "requests written without reading (streams, noread)")
	hold := fs.Duration("hold", 0, "how long a call keeps its stream open after its request (streams, call)")
	from := fs.String("from", "", "local IP addresses to dial from, comma-separated (flood, streams)")
	rate := fs.Int("rate", 8192, "bytes a second a dripping stream sends (streams, drip)")
	conns := fs.Int("conns", 1, "connections, each with its streams (streams)")
	redial := fs.Bool("redial", false, "dial again, with a fresh key, when the other side refuses the connection (streams, idle)")
	fs.Parse(os.Args[2:])
	if *from != "" {
		sources = strings.Split(*from, ",")
	}
	redialing = *redial

	if mode == "flood" {
		flood(*addr, *id, *alpn, *peers)
		return
	}
	if mode == "streams" {
		request, err := os.ReadFile(*requestFile)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		go func() {
			io.Copy(io.Discard, os.Stdin)
			close(stdinDone)
		}()
		var wg sync.WaitGroup
		for c := 0; c < *conns; c++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				for streams(*addr, *id, *alpn, request, *kind, *count, *rounds, *retry, *pipeline, *hold, *rate) &&
					*redial && !stdinEnded() {
					time.Sleep(200 * time.Millisecond)
				}
			}()
		}
		wg.Wait()
		return
	}

	seed := make([]byte, 32)
	if *keyHex != "" {
		var err error
		if seed, err = hex.DecodeString(*keyHex); err != nil || len(seed) != 32 {
			fmt.Fprintln(os.Stderr, "bad -key")
			os.Exit(2)
		}
	} else {
		rand.Read(seed)
	}
	certs, err := certificate(*certKind, seed)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	qconf := &quic.Config{HandshakeIdleTimeout: 10 * time.Second, MaxIdleTimeout: 30 * time.Second}

	if mode == "listen" {
		tconf := &tls.Config{
			Certificates:          certs,
			NextProtos:            []string{*alpn},
			ClientAuth:            tls.RequireAnyClientCert,
			VerifyPeerCertificate: peerCheck(""),
			MinVersion:            tls.VersionTLS13,
		}
		ln, err := quic.ListenAddr(*addr, tconf, qconf)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		say("listening %d %x", ln.Addr().(*net.UDPAddr).Port, ed25519.NewKeyFromSeed(seed).Public())
		conn, err := ln.Accept(context.Background())
		if err != nil {
			say("accept error %v", err)
			return
		}
		say("connected %s", peerID(conn))
		waitClosed(conn)
		return
	}

	tconf := &tls.Config{
		Certificates:          certs,
		NextProtos:            []string{*alpn},
		InsecureSkipVerify:    true, // the endpoint id is checked instead
		VerifyPeerCertificate: peerCheck(*id),
		MinVersion:            tls.VersionTLS13,
	}
	if *script == "forward" && *lazy {
		forwardLazily(*addr, tconf, qconf, *stdinClose)
		return
	}
	conn, err := quic.DialAddr(*addr, tconf, qconf)
	if err != nil {
		say("dial error %v", err)
		return
	}
	say("connected %s", peerID(conn))
	if *stdinClose {
		go func() {
			io.Copy(io.Discard, os.Stdin)
			conn.CloseWithError(0, "")
		}()
	}
	switch *script {
	case "echo":
		s, err := conn.OpenStreamSync(context.Background())
		if err != nil {
			say("open error %v", err)
			break
		}
		data := pattern(*size)
		go func() {
			s.Write(data)
			s.Close()
		}()
		back, err := io.ReadAll(s)
		if err != nil {
			describeStreamError("read", err)
		} else {
			sum := sha256.Sum256(back)
			say("answer %d %x", len(back), sum)
		}
	case "codes":
		// The other side answers a stream with a reset of its sending half
		// and a stop of ours; report both codes.
		s, err := conn.OpenStreamSync(context.Background())
		if err != nil {
			say("open error %v", err)
			break
		}
		s.Write([]byte("codes"))
		buf := make([]byte, 1024)
		for {
			n, err := s.Read(buf)
			if err != nil {
				describeStreamError("read", err)
				break
			}
			say("read ok %d", n)
		}
		for i := 0; ; i++ {
			if _, err := s.Write(buf); err != nil {
				describeStreamError("write", err)
				break
			}
			time.Sleep(5 * time.Millisecond)
		}
	case "forward":
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			say("forward error %v", err)
			break
		}
		say("forwarding %d", ln.Addr().(*net.TCPAddr).Port)
		go func() {
			for {
				tcp, err := ln.Accept()
				if err != nil {
					return
				}
				go forward(conn, tcp.(*net.TCPConn))
			}
		}()
	}
	waitClosed(conn)
}

// forward carries one local TCP connection over one stream, both ways.
func forward(conn quic.Connection, tcp *net.TCPConn) {
	defer tcp.Close()
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		return
	}
	done := make(chan struct{})
	go func() {
		io.Copy(tcp, s)
		tcp.CloseWrite()
		close(done)
	}()
	io.Copy(s, tcp)
	s.Close()
	<-done
	// What the local client still sends (the rest of a request the server
	// refused before reading it) is read away before the close: a socket
	// closed with bytes unread resets its connection, and the reset can
	// overtake the answer still on its way to the client.
	tcp.SetReadDeadline(time.Now().Add(5 * time.Second))
	io.Copy(io.Discard, tcp)
}

// forwardLazily listens first ("forwarding <port>") and dials on the first
// local connection, whose stream then follows the handshake at once: an
// endpoint at its connection limit gives the place of a connection that has
// opened no stream to a newcomer. Later local connections share that QUIC
// connection. It ends when the connection closes, a dial fails, or (with
// stdinClose) standard input ends.
func forwardLazily(addr string, tconf *tls.Config, qconf *quic.Config, stdinClose bool) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		say("forward error %v", err)
		return
	}
	say("forwarding %d", ln.Addr().(*net.TCPAddr).Port)
	var mu sync.Mutex
	var conn quic.Connection
	done := make(chan struct{})
	var once sync.Once
	finish := func() { once.Do(func() { close(done) }) }
	if stdinClose {
		go func() {
			io.Copy(io.Discard, os.Stdin)
			mu.Lock()
			c := conn
			mu.Unlock()
			if c != nil {
				c.CloseWithError(0, "")
			}
			finish()
		}()
	}
	go func() {
		for {
			tcp, err := ln.Accept()
			if err != nil {
				return
			}
			mu.Lock()
			if conn == nil {
				c, err := quic.DialAddr(addr, tconf, qconf)
				if err != nil {
					mu.Unlock()
					say("dial error %v", err)
					tcp.Close()
					finish()
					return
				}
				say("connected %s", peerID(c))
				conn = c
				go func() {
					waitClosed(c)
					finish()
				}()
			}
			c := conn
			mu.Unlock()
			go forward(c, tcp.(*net.TCPConn))
		}
	}()
	<-done
}

// freshDialler is the TLS configuration of a dialling peer with a new
// random Ed25519 key, checking that the endpoint it reaches is `id`.
func freshDialler(id, alpn string) *tls.Config {
	seed := make([]byte, 32)
	rand.Read(seed)
	certs, err := certificate("ed25519", seed)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	return &tls.Config{
		Certificates:          certs,
		NextProtos:            []string{alpn},
		InsecureSkipVerify:    true, // the endpoint id is checked instead
		VerifyPeerCertificate: peerCheck(id),
		MinVersion:            tls.VersionTLS13,
	}
}

// flood holds `peers` stream-less connections until standard input ends.
func flood(addr, id, alpn string, peers int) {
	ctx, stop := context.WithCancel(context.Background())
	go func() {
		io.Copy(io.Discard, os.Stdin)
		stop()
	}()
	qconf := &quic.Config{HandshakeIdleTimeout: 10 * time.Second, MaxIdleTimeout: 30 * time.Second}
	var dialled, closed, failed int64
	var wg sync.WaitGroup
	for i := 0; i < peers; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for ctx.Err() == nil {
				tconf := freshDialler(id, alpn)
				atomic.AddInt64(&dialled, 1)
				conn, err := dial(ctx, addr, tconf, qconf)
				if err != nil {
					if ctx.Err() == nil {
						atomic.AddInt64(&failed, 1)
						time.Sleep(10 * time.Millisecond)
					}
					continue
				}
				_, err = conn.AcceptStream(ctx)
				var app *quic.ApplicationError
				if ctx.Err() != nil {
					conn.CloseWithError(0, "")
				} else if errors.As(err, &app) && app.Remote && app.ErrorCode == 0 {
					say("flood closed %d", atomic.AddInt64(&closed, 1))
				} else {
					conn.CloseWithError(0, "")
				}
			}
		}()
	}
	wg.Wait()
	say("flood done dialled=%d closed=%d failed=%d", dialled, closed, failed)
}

// streams holds `count` streams of `kind` on one connection (see the file
// comment) until standard input ends.
// It answers whether the connection was refused: dialling failed, or a
// stream of kind idle ended before its answer.
func streams(addr, id, alpn string, request []byte, kind string, count, rounds int,
	retry time.Duration, pipeline int, hold time.Duration, rate int) bool {
	tconf := freshDialler(id, alpn)
	qconf := &quic.Config{HandshakeIdleTimeout: 10 * time.Second, MaxIdleTimeout: 30 * time.Second,
		KeepAlivePeriod: 5 * time.Second}
	conn, err := dial(context.Background(), addr, tconf, qconf)
	if err != nil {
		say("dial error %v", err)
		return true
	}
	var refused int32
	say("connected %s", peerID(conn))
	var ended int64
	end := func() { say("stream ended %d", atomic.AddInt64(&ended, 1)) }
	var ready sync.WaitGroup
	if kind == "call" {
		var ok, reset, failed int64
		var wg sync.WaitGroup
		until := time.Now().Add(retry)
		for i := 0; i < count; i++ {
			wg.Add(1)
			go func() {
				defer wg.Done()
				for r := 0; r < rounds; {
					s, err := conn.OpenStreamSync(context.Background())
					if err != nil {
						atomic.AddInt64(&failed, 1)
						return
					}
					go func() {
						s.Write(request)
						time.Sleep(hold)
						s.Close()
					}()
					back, err := io.ReadAll(s)
					var se *quic.StreamError
					switch {
					case err == nil && len(back) > 0:
						atomic.AddInt64(&ok, 1)
						r++
					case errors.As(err, &se):
						atomic.AddInt64(&reset, 1)
						if time.Now().After(until) {
							r++
						} else {
							time.Sleep(20 * time.Millisecond)
						}
					default:
						atomic.AddInt64(&failed, 1)
						r++
					}
				}
			}()
		}
		wg.Wait()
		say("calls ok=%d reset=%d failed=%d", ok, reset, failed)
		<-stdinDone
		conn.CloseWithError(0, "")
		return false
	}
	for i := 0; i < count; i++ {
		s, err := conn.OpenStreamSync(context.Background())
		if err != nil {
			say("open error %v", err)
			return true
		}
		ready.Add(1)
		switch kind {
		case "idle":
			s.Write(request)
			go func() {
				buf := make([]byte, 64*1024)
				first := true
				for {
					n, err := s.Read(buf)
					if n > 0 && first {
						first = false
						ready.Done()
					}
					if err != nil {
						if first {
							atomic.StoreInt32(&refused, 1)
							ready.Done()
						}
						end()
						return
					}
				}
			}()
		case "half":
			s.Write(request[:10])
			ready.Done()
			go func() {
				io.Copy(io.Discard, s)
				end()
			}()
		case "drip":
			// The stream as it is opened again each time the other side ends it.
			go func(s quic.Stream) {
				piece := rate / 10
				if piece < 1 {
					piece = 1
				}
				first := true
				for {
					sent := 0
					for sent < len(request) {
						n := piece
						if n > len(request)-sent {
							n = len(request) - sent
						}
						if _, err := s.Write(request[sent : sent+n]); err != nil {
							break
						}
						sent += n
						if first {
							first = false
							ready.Done()
						}
						time.Sleep(100 * time.Millisecond)
					}
					end()
					s.CancelRead(0)
					s.CancelWrite(0)
					if conn.Context().Err() != nil {
						if first {
							ready.Done()
						}
						return
					}
					time.Sleep(20 * time.Millisecond)
					next, err := conn.OpenStreamSync(conn.Context())
					if err != nil {
						if first {
							ready.Done()
						}
						return
					}
					s = next
				}
			}(s)
		case "noread":
			go func() {
				var once sync.Once
				for p := 0; p < pipeline; p++ {
					_, err := s.Write(request)
					once.Do(ready.Done)
					if err != nil {
						break
					}
				}
				once.Do(ready.Done)
				<-s.Context().Done()
				end()
			}()
		}
	}
	ready.Wait()
	if redialing && atomic.LoadInt32(&refused) != 0 {
		conn.CloseWithError(0, "")
		return true
	}
	say("streams ready %d", count)
	<-stdinDone
	conn.CloseWithError(0, "")
	return false
}
