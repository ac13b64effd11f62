// witnessd is a witness's side of C2SP tlog-witness, written from the C2SP text on Go's
// golang.org/x/mod (signed notes, RFC 6962 consistency proofs) and nothing of the service's: it
// answers POST /add-checkpoint for one log, keeps the last checkpoint it cosigned in memory, and
// cosigns with tlog-cosignature v1 (crypto/ed25519). A test tells it how to misbehave.
//
//	witnessd keygen NAME KEYFILE          writes a cosignature key, prints its verifier key
//	witnessd serve KEYFILE LOG_VKEY [HOST:PORT]
//	                                      listens there (else on 127.0.0.1, a free port); prints "listening <port>",
//	                                      then one JSON line a request: {"old","size","proof","status",
//	                                      "mode","ms"} (size -1: the body was not read)
//
// POST /mode with a body of one word sets how the next requests are answered:
//
//	normal       as C2SP tlog-witness says
//	409-loop     409 text/x.tlog.size with a size that is never the one sent
//	400 403 404 422 500
//	             that status, whatever was sent
//	slow-<ms>    answers as normal after <ms> milliseconds
//	silent       reads the request and never answers (until the client goes)
//	bad-cosign   200 with a cosignature over another checkpoint
//
// Built in GOPATH mode (GO111MODULE=off) against Debian's golang-golang-x-mod-dev.
package main

import (
	"crypto/ed25519"
	"crypto/rand"
	"crypto/sha256"
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

type witness struct {
	name    string
	private ed25519.PrivateKey
	keyID   []byte
	log     note.Verifier
	logName string

	mu   sync.Mutex
	mode string
	size int64 // the last cosigned checkpoint's size and root (0 and the empty root: none)
	root tlog.Hash
	out  *json.Encoder
}

func emptyRoot() tlog.Hash { return tlog.Hash(sha256.Sum256(nil)) }

func keyIDOf(name string, public ed25519.PublicKey) []byte {
	sum := sha256.Sum256(append(append([]byte(name+"\n"), 0x04), public...))
	return sum[:4]
}

func keygen(name, path string) error {
	public, private, err := ed25519.GenerateKey(rand.Reader)
	if err != nil {
		return err
	}
	seed := private.Seed()
	if err := os.WriteFile(path, []byte(name+" "+base64.StdEncoding.EncodeToString(seed)+"\n"), 0o600); err != nil {
		return err
	}
	fmt.Printf("%s+%s+%s\n", name, hex.EncodeToString(keyIDOf(name, public)),
		base64.StdEncoding.EncodeToString(append([]byte{0x04}, public...)))
	return nil
}

// The checkpoint's three lines; extension lines may follow.
func parseCheckpoint(text string) (origin string, size int64, root tlog.Hash, ok bool) {
	lines := strings.SplitN(text, "\n", 4)
	if len(lines) < 4 || lines[0] == "" {
		return
	}
	size, err := strconv.ParseInt(lines[1], 10, 64)
	if err != nil || size < 0 || (len(lines[1]) > 1 && lines[1][0] == '0') {
		return
	}
	raw, err := base64.StdEncoding.DecodeString(lines[2])
	if err != nil || len(raw) != 32 {
		return
	}
	copy(root[:], raw)
	return lines[0], size, root, true
}

func (w *witness) cosign(body string) string {
	timestamp := uint64(time.Now().Unix())
	message := fmt.Sprintf("cosignature/v1\ntime %d\n%s", timestamp, body)
	signature := ed25519.Sign(w.private, []byte(message))
	stamp := make([]byte, 8)
	binary.BigEndian.PutUint64(stamp, timestamp)
	blob := append(append(append([]byte{}, w.keyID...), stamp...), signature...)
	return "— " + w.name + " " + base64.StdEncoding.EncodeToString(blob) + "\n"
}

type answer struct {
	status      int
	contentType string
	body        string
}

func plain(status int, text string) answer {
	return answer{status, "text/plain; charset=utf-8", text + "\n"}
}

// judge applies C2SP tlog-witness's rules to one request body.
// With commit false nothing is kept: the request is only read, for the record of what was sent.
func (w *witness) judge(body []byte, commit bool, old, size *int64, proofLines *int) answer {
	text := string(body)
	head, rest, found := strings.Cut(text, "\n")
	if !found || !strings.HasPrefix(head, "old ") {
		return plain(400, "no old line")
	}
	oldSize, err := strconv.ParseInt(head[4:], 10, 64)
	if err != nil || oldSize < 0 || (len(head) > 5 && head[4] == '0') {
		return plain(400, "a bad old size")
	}
	*old = oldSize
	var proof tlog.TreeProof
	for {
		line, after, found := strings.Cut(rest, "\n")
		if !found {
			return plain(400, "no empty line")
		}
		rest = after
		if line == "" {
			break
		}
		raw, err := base64.StdEncoding.DecodeString(line)
		if err != nil || len(raw) != 32 {
			return plain(400, "a bad proof line")
		}
		var hash tlog.Hash
		copy(hash[:], raw)
		proof = append(proof, hash)
	}
	*proofLines = len(proof)
	if len(proof) > 63 {
		return plain(400, "more than 63 proof lines")
	}
	origin, newSize, newRoot, ok := parseCheckpoint(rest)
	if !ok {
		return plain(400, "not a checkpoint")
	}
	*size = newSize
	if origin != w.logName {
		return plain(404, "unknown log")
	}
	opened, err := note.Open([]byte(rest), note.VerifierList(w.log))
	if err != nil || len(opened.Sigs) == 0 {
		return plain(403, "not signed by the log")
	}
	if oldSize > newSize {
		return plain(400, "old size past the checkpoint's")
	}
	w.mu.Lock()
	defer w.mu.Unlock()
	if oldSize != w.size {
		return answer{409, "text/x.tlog.size", fmt.Sprintf("%d\n", w.size)}
	}
	if oldSize == 0 && len(proof) > 0 {
		return plain(422, "a proof from the empty tree")
	}
	if newSize == 0 && newRoot != emptyRoot() {
		return plain(422, "not the empty tree's root")
	}
	switch {
	case newSize == oldSize:
		if newRoot != w.root || len(proof) > 0 {
			return plain(422, "another root for the size cosigned")
		}
	case oldSize > 0:
		if err := tlog.CheckTree(proof, newSize, newRoot, oldSize, w.root); err != nil {
			return plain(422, "the consistency proof does not verify")
		}
	}
	if commit {
		w.size, w.root = newSize, newRoot
	}
	return answer{200, "text/plain; charset=utf-8", w.cosign(opened.Text)}
}

func (w *witness) addCheckpoint(rw http.ResponseWriter, r *http.Request) {
	started := time.Now()
	w.mu.Lock()
	mode := w.mode
	w.mu.Unlock()
	old, size, proofLines := int64(-1), int64(-1), 0
	body, err := io.ReadAll(io.LimitReader(r.Body, 1<<16))
	var reply answer
	switch {
	case r.Method != http.MethodPost:
		reply = plain(405, "POST only")
	case err != nil:
		reply = plain(400, "cannot read the body")
	case mode == "silent":
		<-r.Context().Done()
		w.record(old, size, proofLines, 0, mode, started)
		return
	case mode == "409-loop":
		w.judge(body, false, &old, &size, &proofLines)
		reply = answer{409, "text/x.tlog.size", fmt.Sprintf("%d\n", old+1)}
	case mode == "400" || mode == "403" || mode == "404" || mode == "422" || mode == "500":
		status, _ := strconv.Atoi(mode)
		w.judge(body, false, &old, &size, &proofLines)
		reply = plain(status, "told to answer "+mode)
	case mode == "bad-cosign":
		reply = w.judge(body, true, &old, &size, &proofLines)
		if reply.status == 200 {
			reply.body = w.cosign("another.example/log\n1\n" + base64.StdEncoding.EncodeToString(make([]byte, 32)) + "\n")
		}
	default:
		if strings.HasPrefix(mode, "slow-") {
			ms, _ := strconv.Atoi(mode[5:])
			select {
			case <-time.After(time.Duration(ms) * time.Millisecond):
			case <-r.Context().Done():
				w.record(old, size, proofLines, 0, mode, started)
				return
			}
		}
		reply = w.judge(body, true, &old, &size, &proofLines)
	}
	rw.Header().Set("Content-Type", reply.contentType)
	rw.WriteHeader(reply.status)
	io.WriteString(rw, reply.body)
	w.record(old, size, proofLines, reply.status, mode, started)
}

func (w *witness) record(old, size int64, proof, status int, mode string, started time.Time) {
	w.mu.Lock()
	defer w.mu.Unlock()
	w.out.Encode(map[string]any{"old": old, "size": size, "proof": proof, "status": status, "mode": mode,
		"ms": time.Since(started).Milliseconds(), "at": float64(time.Now().UnixMicro()) / 1e6})
}

func serve(keyFile, logVkey, address string) error {
	text, err := os.ReadFile(keyFile)
	if err != nil {
		return err
	}
	name, seedText, _ := strings.Cut(strings.TrimSpace(string(text)), " ")
	seed, err := base64.StdEncoding.DecodeString(seedText)
	if err != nil || len(seed) != ed25519.SeedSize {
		return fmt.Errorf("%s: not a key of witnessd keygen", keyFile)
	}
	log, err := note.NewVerifier(logVkey)
	if err != nil {
		return err
	}
	private := ed25519.NewKeyFromSeed(seed)
	w := &witness{name: name, private: private, keyID: keyIDOf(name, private.Public().(ed25519.PublicKey)),
		log: log, logName: log.Name(), mode: "normal", root: emptyRoot(), out: json.NewEncoder(os.Stdout)}
	listener, err := net.Listen("tcp", address)
	if err != nil {
		return err
	}
	fmt.Printf("listening %d\n", listener.Addr().(*net.TCPAddr).Port)
	mux := http.NewServeMux()
	mux.HandleFunc("/add-checkpoint", w.addCheckpoint)
	mux.HandleFunc("/mode", func(rw http.ResponseWriter, r *http.Request) {
		body, _ := io.ReadAll(io.LimitReader(r.Body, 100))
		w.mu.Lock()
		w.mode = strings.TrimSpace(string(body))
		w.mu.Unlock()
		io.WriteString(rw, "ok\n")
	})
	return http.Serve(listener, mux)
}

func main() {
	var err error
	switch {
	case len(os.Args) == 4 && os.Args[1] == "keygen":
		err = keygen(os.Args[2], os.Args[3])
	case len(os.Args) == 4 && os.Args[1] == "serve":
		err = serve(os.Args[2], os.Args[3], "127.0.0.1:0")
	case len(os.Args) == 5 && os.Args[1] == "serve":
		err = serve(os.Args[2], os.Args[3], os.Args[4])
	default:
		fmt.Fprintln(os.Stderr, "usage: witnessd keygen NAME KEYFILE | witnessd serve KEYFILE LOG_VKEY [HOST:PORT]")
		os.Exit(2)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "witnessd:", err)
		os.Exit(1)
	}
}
