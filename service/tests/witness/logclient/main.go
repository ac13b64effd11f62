// logclient is a transparency log's side of C2SP tlog-witness, written from the C2SP text on Go's
// golang.org/x/mod (signed notes, RFC 6962 trees and their proofs) and nothing of the service's: it
// signs checkpoints of its own tree with its own Ed25519 note key, pushes them to a witness with
// POST <url>/add-checkpoint, and checks each answer and each cosignature (tlog-cosignature v1, verified
// with crypto/ed25519).
//
//	logclient keygen ORIGIN KEYFILE                  writes a note signing key, prints its verifier key
//	logclient protocol URL WITNESS_VKEY KEYFILE      every status code, on a log the witness never saw
//	logclient grow URL WITNESS_VKEY KEYFILE JOURNAL SECONDS WORKERS
//	    pushes ever larger checkpoints from several goroutines at once until SECONDS pass (the witness
//	    may be killed meanwhile); each cosignature got is checked and appended to JOURNAL as
//	    "<size> <timestamp>". First, and last, the witness's size is asked (old 0, a 409) and must be
//	    no smaller than any size in JOURNAL.
//	logclient fork URL WITNESS_VKEY KEYFILE JOURNAL  a fork at the witness's size and past it: 422 each
//	logclient happy URL WITNESS_VKEY KEYFILE [CAFILE] first cosignature, growth, the same size again
//
// Its log's tree is fixed by its size: entry i is "entry <i>\n"; the fork's entries from forkFrom on
// are "fork <i>\n". The tree's empty root is SHA-256 of nothing (x/mod's TreeHash(0) is all zeros).
// A fault prints one line starting with FAIL and exits 1; a command line it cannot use exits 2.
//
// Built in GOPATH mode (GO111MODULE=off) against Debian's golang-golang-x-mod-dev.
package main

import (
	"bufio"
	"bytes"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"fmt"
	"io"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

const (
	maxSize  = 50000
	forkFrom = 100
)

// tree holds every stored hash of a tree grown one entry at a time.
type tree struct {
	hashes []tlog.Hash
	size   int64
	fork   bool
}

func (t *tree) ReadHashes(indexes []int64) ([]tlog.Hash, error) {
	out := make([]tlog.Hash, len(indexes))
	for i, index := range indexes {
		if index < 0 || index >= int64(len(t.hashes)) {
			return nil, errors.New("hash out of range")
		}
		out[i] = t.hashes[index]
	}
	return out, nil
}

func (t *tree) growTo(size int64) {
	for t.size < size {
		entry := fmt.Sprintf("entry %d\n", t.size)
		if t.fork && t.size >= forkFrom {
			entry = fmt.Sprintf("fork %d\n", t.size)
		}
		stored, err := tlog.StoredHashes(t.size, []byte(entry), t)
		if err != nil {
			panic(err)
		}
		t.hashes = append(t.hashes, stored...)
		t.size++
	}
}

func (t *tree) root(size int64) tlog.Hash {
	if size == 0 {
		return sha256.Sum256(nil)
	}
	t.growTo(size)
	hash, err := tlog.TreeHash(size, t)
	if err != nil {
		panic(err)
	}
	return hash
}

func (t *tree) proof(oldSize, size int64) []tlog.Hash {
	if oldSize == 0 || oldSize == size {
		return nil
	}
	t.growTo(size)
	proof, err := tlog.ProveTree(size, oldSize, t)
	if err != nil {
		panic(err)
	}
	return proof
}

type logKey struct {
	origin string
	signer note.Signer
}

func checkpoint(key logKey, size int64, root tlog.Hash) []byte {
	text := fmt.Sprintf("%s\n%d\n%s\n", key.origin, size, base64.StdEncoding.EncodeToString(root[:]))
	signed, err := note.Sign(&note.Note{Text: text}, key.signer)
	if err != nil {
		panic(err)
	}
	return signed
}

func body(oldSize int64, proof []tlog.Hash, signed []byte) []byte {
	var b bytes.Buffer
	fmt.Fprintf(&b, "old %d\n", oldSize)
	for _, hash := range proof {
		b.WriteString(base64.StdEncoding.EncodeToString(hash[:]) + "\n")
	}
	b.WriteString("\n")
	b.Write(signed)
	return b.Bytes()
}

// witnessKey is a cosigner's verifier key: <name>+<key ID>+base64(0x04 || public key).
type witnessKey struct {
	name string
	id   uint32
	key  ed25519.PublicKey
}

func parseWitnessKey(text string) (witnessKey, error) {
	parts := strings.SplitN(text, "+", 3)
	if len(parts) != 3 || len(parts[1]) != 8 {
		return witnessKey{}, errors.New("not a verifier key")
	}
	id, err := strconv.ParseUint(parts[1], 16, 32)
	material, err2 := base64.StdEncoding.DecodeString(parts[2])
	if err != nil || err2 != nil || len(material) != 33 || material[0] != 0x04 {
		return witnessKey{}, errors.New("not a cosignature/v1 verifier key")
	}
	w := witnessKey{name: parts[0], id: uint32(id), key: ed25519.PublicKey(material[1:])}
	sum := sha256.Sum256(append([]byte(w.name+"\n\x04"), w.key...))
	if binary.BigEndian.Uint32(sum[:4]) != w.id {
		return witnessKey{}, errors.New("the key ID is not the key's")
	}
	return w, nil
}

// verifyCosignatures checks the 200 body: signature lines only, and one valid cosignature by w over
// the checkpoint's text with a timestamp not in the future. Returns that timestamp.
func verifyCosignatures(w witnessKey, signed []byte, reply string) (uint64, error) {
	text := string(signed[:bytes.Index(signed, []byte("\n\n"))+1])
	if reply == "" || !strings.HasSuffix(reply, "\n") {
		return 0, fmt.Errorf("the 200's body %q is no signature lines", reply)
	}
	var found *uint64
	for _, line := range strings.Split(strings.TrimSuffix(reply, "\n"), "\n") {
		if !strings.HasPrefix(line, "\u2014 ") {
			return 0, fmt.Errorf("not a signature line: %q", line)
		}
		fields := strings.SplitN(line[len("\u2014 "):], " ", 2)
		if len(fields) != 2 || fields[0] != w.name {
			continue
		}
		raw, err := base64.StdEncoding.DecodeString(fields[1])
		if err != nil || len(raw) != 4+8+64 || binary.BigEndian.Uint32(raw[:4]) != w.id {
			return 0, fmt.Errorf("a cosignature line by %s of the wrong shape: %q", w.name, line)
		}
		t := binary.BigEndian.Uint64(raw[4:12])
		message := fmt.Sprintf("cosignature/v1\ntime %d\n%s", t, text)
		if !ed25519.Verify(w.key, []byte(message), raw[12:]) {
			return 0, fmt.Errorf("the cosignature does not verify: %q", line)
		}
		if t > uint64(time.Now().Unix())+5 {
			return 0, fmt.Errorf("the cosignature's time %d is in the future", t)
		}
		found = &t
	}
	if found == nil {
		return 0, fmt.Errorf("no cosignature by %s in %q", w.name, reply)
	}
	return *found, nil
}

type reply struct {
	status      int
	body        string
	contentType string
}

var client = &http.Client{Timeout: 10 * time.Second}

func post(url string, b []byte) (reply, error) {
	response, err := client.Post(url+"/add-checkpoint", "text/plain", bytes.NewReader(b))
	if err != nil {
		return reply{}, err
	}
	defer response.Body.Close()
	text, err := io.ReadAll(io.LimitReader(response.Body, 1<<16))
	if err != nil {
		return reply{}, err
	}
	return reply{response.StatusCode, string(text), response.Header.Get("Content-Type")}, nil
}

func fail(format string, args ...interface{}) {
	fmt.Printf("FAIL "+format+"\n", args...)
	os.Exit(1)
}

func usage() {
	fmt.Fprintln(os.Stderr, "usage: logclient keygen|protocol|grow|fork|happy ...")
	os.Exit(2)
}

func loadKey(path string) logKey {
	text, err := os.ReadFile(path)
	if err != nil {
		usage()
	}
	signer, err := note.NewSigner(strings.TrimSpace(string(text)))
	if err != nil {
		fail("the key file %s: %v", path, err)
	}
	return logKey{origin: signer.Name(), signer: signer}
}

func newKey(origin string) logKey {
	skey, _, err := note.GenerateKey(rand.Reader, origin)
	if err != nil {
		panic(err)
	}
	signer, _ := note.NewSigner(skey)
	return logKey{origin: origin, signer: signer}
}

// witnessSize asks with old 0 and the empty tree's checkpoint: the 409's size, or 0 when the witness
// had nothing and cosigned the empty tree.
func witnessSize(url string, w witnessKey, key logKey, honest *tree) (int64, error) {
	const probe = 0
	signed := checkpoint(key, probe, honest.root(probe))
	r, err := post(url, body(0, nil, signed))
	if err != nil {
		return 0, err
	}
	switch r.status {
	case 200:
		if _, err := verifyCosignatures(w, signed, r.body); err != nil {
			return 0, err
		}
		return probe, nil
	case 409:
		if r.contentType != "text/x.tlog.size" {
			return 0, fmt.Errorf("a 409 of type %q", r.contentType)
		}
		size, err := strconv.ParseInt(strings.TrimSuffix(r.body, "\n"), 10, 64)
		if err != nil || !strings.HasSuffix(r.body, "\n") || strconv.FormatInt(size, 10)+"\n" != r.body {
			return 0, fmt.Errorf("a 409's body %q is not a size", r.body)
		}
		return size, nil
	}
	return 0, fmt.Errorf("asking the size: %d %q", r.status, r.body)
}

func main() {
	if len(os.Args) < 2 {
		usage()
	}
	args := os.Args[2:]
	switch os.Args[1] {
	case "keygen":
		if len(args) != 2 {
			usage()
		}
		skey, vkey, err := note.GenerateKey(rand.Reader, args[0])
		if err != nil || os.WriteFile(args[1], []byte(skey+"\n"), 0600) != nil {
			fail("cannot make the key")
		}
		fmt.Println(vkey)
	case "protocol":
		if len(args) != 3 {
			usage()
		}
		protocol(args[0], mustWitness(args[1]), loadKey(args[2]))
	case "grow":
		if len(args) != 6 {
			usage()
		}
		seconds, _ := strconv.Atoi(args[4])
		workers, _ := strconv.Atoi(args[5])
		grow(args[0], mustWitness(args[1]), loadKey(args[2]), args[3], time.Duration(seconds)*time.Second, workers)
	case "fork":
		if len(args) != 4 {
			usage()
		}
		fork(args[0], mustWitness(args[1]), loadKey(args[2]), args[3])
	case "happy":
		if len(args) != 3 && len(args) != 4 {
			usage()
		}
		if len(args) == 4 {
			trustOnly(args[3])
		}
		happy(args[0], mustWitness(args[1]), loadKey(args[2]))
	default:
		usage()
	}
}

func mustWitness(text string) witnessKey {
	w, err := parseWitnessKey(text)
	if err != nil {
		fail("the witness's key: %v", err)
	}
	return w
}

func trustOnly(caFile string) {
	pem, err := os.ReadFile(caFile)
	pool := x509.NewCertPool()
	if err != nil || !pool.AppendCertsFromPEM(pem) {
		fail("cannot read the CA %s", caFile)
	}
	client.Transport = &http.Transport{TLSClientConfig: &tls.Config{RootCAs: pool, MinVersion: tls.VersionTLS12}}
}

// step is one request of the protocol's table, made against the state the steps before it left.
type step struct {
	name        string
	body        func() []byte
	status      int
	signed      func() []byte // for a 200: the checkpoint whose cosignature comes back
	wantBody    string        // when not empty, the reply's body exactly
	contentType string        // when not empty, the reply's Content-Type exactly
}

func protocol(url string, w witnessKey, key logKey) {
	honest, forked := &tree{}, &tree{fork: true}
	stranger := newKey(key.origin)       // the same origin, a key the witness does not trust
	unknown := newKey("unknown.example") // an origin the witness does not know
	at := func(k logKey, t *tree, size int64) []byte { return checkpoint(k, size, t.root(size)) }
	grown := func(oldSize, size int64) func() []byte {
		return func() []byte { return body(oldSize, honest.proof(oldSize, size), at(key, honest, size)) }
	}
	signedAt := func(size int64) func() []byte { return func() []byte { return at(key, honest, size) } }
	sixtyFour := make([]tlog.Hash, 64)
	badSignature := func() []byte {
		signed := at(key, honest, 5)
		// The last byte of the Ed25519 signature's base64 before its padding-free end, changed.
		i := bytes.LastIndexByte(signed[:len(signed)-1], '\n') + 1 // the signature line
		line := []byte(string(signed[i:]))
		j := len(line) - 6 // a character all of whose bits are the signature's
		if line[j] == 'A' {
			line[j] = 'B'
		} else {
			line[j] = 'A'
		}
		return body(0, nil, append(append([]byte{}, signed[:i]...), line...))
	}
	badProof := func() []byte {
		proof := honest.proof(700, 900)
		proof[len(proof)-1][0] ^= 1
		return body(700, proof, at(key, honest, 900))
	}
	steps := []step{
		{name: "garbage", body: func() []byte { return []byte("hello\n") }, status: 400},
		{name: "no empty line", body: func() []byte { return []byte("old 0\n" + string(at(key, honest, 5))) }, status: 400},
		{name: "old size with a leading zero", body: func() []byte { return []byte("old 00\n\n" + string(at(key, honest, 5))) }, status: 400},
		{name: "a proof line that is no hash", body: func() []byte { return []byte("old 0\nAAAA\n\n" + string(at(key, honest, 5))) }, status: 400},
		{name: "64 proof lines", body: func() []byte { return body(0, sixtyFour, at(key, honest, 5)) }, status: 400},
		{name: "unknown origin", body: func() []byte { return body(0, nil, at(unknown, honest, 5)) }, status: 404},
		{name: "signed by another key", body: func() []byte { return body(0, nil, at(stranger, honest, 5)) }, status: 403},
		{name: "a signature that does not verify", body: badSignature, status: 403},
		{name: "old size larger than the checkpoint's", body: func() []byte { return body(9, nil, at(key, honest, 5)) }, status: 400},
		{name: "a proof from the empty tree", body: func() []byte { return body(0, sixtyFour[:1], at(key, honest, 5)) }, status: 422},
		{name: "a size-0 checkpoint with another root", body: func() []byte {
			return body(0, nil, checkpoint(key, 0, sha256.Sum256([]byte("x"))))
		}, status: 422},
		{name: "first cosignature, from old 0", body: grown(0, 5), status: 200, signed: signedAt(5)},
		{name: "growth with a proof", body: grown(5, 300), status: 200, signed: signedAt(300)},
		{name: "the same size again", body: grown(300, 300), status: 200, signed: signedAt(300)},
		{name: "a stale old size", body: grown(5, 700), status: 409, wantBody: "300\n", contentType: "text/x.tlog.size"},
		{name: "resent from the 409's size", body: grown(300, 700), status: 200, signed: signedAt(700)},
		{name: "a proof with one hash changed", body: badProof, status: 422},
		{name: "the same size with another root", body: func() []byte { return body(700, nil, at(key, forked, 700)) }, status: 422},
		{name: "a proof of another tree", body: func() []byte {
			return body(700, forked.proof(700, 900), at(key, forked, 900))
		}, status: 422},
		{name: "nothing refused moved the witness", body: grown(0, 900), status: 409, wantBody: "700\n", contentType: "text/x.tlog.size"},
		{name: "growth after the refusals", body: grown(700, 900), status: 200, signed: signedAt(900)},
	}
	failed := 0
	var last uint64
	for _, s := range steps {
		r, err := post(url, s.body())
		problem := ""
		switch {
		case err != nil:
			problem = err.Error()
		case r.status != s.status:
			problem = fmt.Sprintf("status %d, not %d (%q)", r.status, s.status, r.body)
		case s.wantBody != "" && r.body != s.wantBody:
			problem = fmt.Sprintf("body %q, not %q", r.body, s.wantBody)
		case s.contentType != "" && r.contentType != s.contentType:
			problem = fmt.Sprintf("Content-Type %q, not %q", r.contentType, s.contentType)
		case s.status == 200:
			t, err := verifyCosignatures(w, s.signed(), r.body)
			if err != nil {
				problem = err.Error()
			} else if t < last {
				problem = fmt.Sprintf("the cosignature's time %d is before the last one's %d", t, last)
			}
			last = t
		}
		if problem != "" {
			failed++
			fmt.Printf("FAIL %s: %s\n", s.name, problem)
		} else {
			fmt.Printf("ok   %s: %d\n", s.name, s.status)
		}
	}
	if failed > 0 {
		os.Exit(1)
	}
}

// journalMax is the largest size a cosignature was got for so far.
func journalMax(path string) int64 {
	file, err := os.Open(path)
	if errors.Is(err, os.ErrNotExist) {
		return 0
	} else if err != nil {
		fail("%v", err)
	}
	defer file.Close()
	var max int64
	scanner := bufio.NewScanner(file)
	for scanner.Scan() {
		size, _ := strconv.ParseInt(strings.Fields(scanner.Text())[0], 10, 64)
		if size > max {
			max = size
		}
	}
	return max
}

func checkNotBehind(url string, w witnessKey, key logKey, honest *tree, journal string, when string) int64 {
	size, err := witnessSize(url, w, key, honest)
	if err != nil {
		fail("%s: %v", when, err)
	}
	if max := journalMax(journal); size < max {
		fail("%s: the witness is at size %d after cosigning %d", when, size, max)
	}
	return size
}

func grow(url string, w witnessKey, key logKey, journal string, duration time.Duration, workers int) {
	honest := &tree{}
	honest.growTo(maxSize)
	known := checkNotBehind(url, w, key, honest, journal, "before")
	out, err := os.OpenFile(journal, os.O_APPEND|os.O_CREATE|os.O_WRONLY, 0644)
	if err != nil {
		fail("%v", err)
	}
	var mu sync.Mutex
	deadline := time.Now().Add(duration)
	var wg sync.WaitGroup
	var faults []string
	cosigned := 0
	for worker := 0; worker < workers; worker++ {
		wg.Add(1)
		go func(worker int) {
			defer wg.Done()
			for time.Now().Before(deadline) {
				mu.Lock()
				oldSize := known
				mu.Unlock()
				size := oldSize + 1 + int64(worker)
				if size > maxSize {
					return
				}
				signed := checkpoint(key, size, honest.root(size))
				r, err := post(url, body(oldSize, honest.proof(oldSize, size), signed))
				if err != nil {
					time.Sleep(20 * time.Millisecond) // the witness is down: a log tries again
					continue
				}
				mu.Lock()
				switch r.status {
				case 200:
					if t, err := verifyCosignatures(w, signed, r.body); err != nil {
						faults = append(faults, err.Error())
					} else {
						fmt.Fprintf(out, "%d %d\n", size, t)
						cosigned++
						if size > known {
							known = size
						}
					}
				case 409:
					if reported, err := strconv.ParseInt(strings.TrimSpace(r.body), 10, 64); err == nil {
						if reported > known {
							known = reported
						}
					} else {
						faults = append(faults, fmt.Sprintf("a 409's body %q", r.body))
					}
				default:
					faults = append(faults, fmt.Sprintf("%d %q for old %d, size %d", r.status, r.body, oldSize, size))
				}
				mu.Unlock()
			}
		}(worker)
	}
	wg.Wait()
	out.Close()
	if len(faults) > 0 {
		fail("%d faults, the first: %s", len(faults), faults[0])
	}
	if cosigned == 0 {
		fail("no cosignature got: nothing was checked")
	}
	fmt.Printf("grown: %d cosignatures, up to %d\n", cosigned, journalMax(journal))
}

// fork offers, at and past the witness's size, checkpoints of a tree that differs from the honest one
// from entry forkFrom on: both must get 422, and the witness must stay where it was.
func fork(url string, w witnessKey, key logKey, journal string) {
	honest, forked := &tree{}, &tree{fork: true}
	size := checkNotBehind(url, w, key, honest, journal, "before the fork")
	if size <= forkFrom || size+10 > maxSize {
		fail("the witness's size %d leaves no room for a fork", size)
	}
	offers := []struct {
		name string
		body []byte
	}{
		{"the same size, another root", body(size, nil, checkpoint(key, size, forked.root(size)))},
		{"a larger tree that does not hold the cosigned one", body(size, forked.proof(size, size+10),
			checkpoint(key, size+10, forked.root(size+10)))},
	}
	for _, offer := range offers {
		r, err := post(url, offer.body)
		if err != nil || r.status != 422 {
			fail("%s: %v %d %q", offer.name, err, r.status, r.body)
		}
		fmt.Printf("ok   %s: 422\n", offer.name)
	}
	if after := checkNotBehind(url, w, key, honest, journal, "after the fork"); after != size {
		fail("the fork moved the witness from %d to %d", size, after)
	}
	root := forked.root(size)
	fmt.Printf("fork refused at %d: %s\n", size, hex.EncodeToString(root[:8]))
}

// happy is the path a log takes through nginx: a first cosignature, growth, the same size again.
func happy(url string, w witnessKey, key logKey) {
	honest := &tree{}
	for _, s := range [][2]int64{{0, 10}, {10, 260}, {260, 260}} {
		signed := checkpoint(key, s[1], honest.root(s[1]))
		r, err := post(url, body(s[0], honest.proof(s[0], s[1]), signed))
		if err != nil || r.status != 200 {
			fail("old %d, size %d: %v %d %q", s[0], s[1], err, r.status, r.body)
		}
		if _, err := verifyCosignatures(w, signed, r.body); err != nil {
			fail("old %d, size %d: %v", s[0], s[1], err)
		}
		fmt.Printf("ok   old %d, size %d: 200, cosigned\n", s[0], s[1])
	}
}
