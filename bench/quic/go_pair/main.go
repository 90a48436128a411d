// The reference pair of the QUIC benchmark: a quic-go server and client in
// one process over loopback, doing what the benchmark does with our
// endpoint, with quic-go's own defaults (no Retry, its flow-control windows).
//
//	go_pair bulk <bytes> <runs>      one stream of <bytes> per run, written
//	                                 in 1 MiB writes; prints "bulk <seconds>"
//	                                 per run (stream open to the last byte read)
//	go_pair connect <count>          <count> connections one after another,
//	                                 each until the server has read the first
//	                                 byte of the client's first stream; prints
//	                                 "connect <mean seconds>"
//
// The certificates are self-signed Ed25519, as the endpoint's are.
package main

import (
	"context"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"fmt"
	"io"
	"math/big"
	"os"
	"strconv"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const alpn = "bench/1"

func certificate() tls.Certificate {
	_, key, err := ed25519.GenerateKey(rand.Reader)
	check(err)
	template := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "bench"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
	}
	der, err := x509.CreateCertificate(rand.Reader, template, template, key.Public(), key)
	check(err)
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}
}

func check(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, "go_pair:", err)
		os.Exit(1)
	}
}

type pair struct {
	listener quic.Listener
	client   *tls.Config
}

func newPair() *pair {
	server := &tls.Config{
		Certificates: []tls.Certificate{certificate()},
		NextProtos:   []string{alpn},
		ClientAuth:   tls.RequireAnyClientCert,
	}
	l, err := quic.ListenAddr("127.0.0.1:0", server, &quic.Config{})
	check(err)
	client := &tls.Config{
		Certificates:       []tls.Certificate{certificate()},
		NextProtos:         []string{alpn},
		InsecureSkipVerify: true,
	}
	return &pair{listener: l, client: client}
}

func (p *pair) dial() quic.Connection {
	c, err := quic.DialAddr(p.listener.Addr().String(), p.client, &quic.Config{})
	check(err)
	return c
}

func bulk(p *pair, size int) time.Duration {
	accepted := make(chan quic.Connection, 1)
	go func() {
		c, err := p.listener.Accept(context.Background())
		check(err)
		accepted <- c
	}()
	client := p.dial()
	server := <-accepted
	data := make([]byte, 1<<20)
	for i := range data {
		data[i] = 0x5a
	}
	start := time.Now()
	out, err := client.OpenStreamSync(context.Background())
	check(err)
	go func() {
		for left := size; left > 0; {
			n := len(data)
			if left < n {
				n = left
			}
			_, err := out.Write(data[:n])
			check(err)
			left -= n
		}
		check(out.Close())
	}()
	in, err := server.AcceptStream(context.Background())
	check(err)
	sink := make([]byte, 1<<20)
	got := 0
	for {
		n, err := in.Read(sink)
		got += n
		if err == io.EOF {
			break
		}
		check(err)
	}
	elapsed := time.Since(start)
	if got != size {
		check(fmt.Errorf("read %d bytes of %d", got, size))
	}
	client.CloseWithError(0, "")
	server.CloseWithError(0, "")
	return elapsed
}

func connect(p *pair) time.Duration {
	first := make(chan struct{})
	go func() {
		c, err := p.listener.Accept(context.Background())
		check(err)
		s, err := c.AcceptStream(context.Background())
		check(err)
		b := make([]byte, 1)
		_, err = io.ReadFull(s, b)
		check(err)
		close(first)
		c.CloseWithError(0, "")
	}()
	start := time.Now()
	c := p.dial()
	s, err := c.OpenStreamSync(context.Background())
	check(err)
	_, err = s.Write([]byte{1})
	check(err)
	<-first
	elapsed := time.Since(start)
	c.CloseWithError(0, "")
	return elapsed
}

func main() {
	if len(os.Args) < 3 {
		check(fmt.Errorf("usage: go_pair bulk <bytes> <runs> | connect <count>"))
	}
	p := newPair()
	switch os.Args[1] {
	case "bulk":
		size, err := strconv.Atoi(os.Args[2])
		check(err)
		runs := 1
		if len(os.Args) > 3 {
			runs, err = strconv.Atoi(os.Args[3])
			check(err)
		}
		for i := 0; i < runs; i++ {
			fmt.Printf("bulk %.9f\n", bulk(p, size).Seconds())
		}
	case "connect":
		count, err := strconv.Atoi(os.Args[2])
		check(err)
		connect(p) // warm-up: the first connection pays for lazy set-up
		var total time.Duration
		for i := 0; i < count; i++ {
			total += connect(p)
		}
		fmt.Printf("connect %.9f\n", total.Seconds()/float64(count))
	default:
		check(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
}
