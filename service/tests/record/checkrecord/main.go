// checkrecord reads the service's public record as an outsider would, from its files alone, and checks
// it with Go's golang.org/x/mod (signed notes, RFC 6962 trees and their proofs): an implementation the
// service shares no code with, so that a fault the service and its own verifier agree on still shows.
//
//	checkrecord [--time] DIR VKEY [--witness VKEY]... [--old CHECKPOINT_FILE]...
//
// DIR is a copy of the record directory, VKEY the log's verifier key, each --witness a witness's
// verifier key whose cosignatures in DIR/checkpoints/ are checked, each --old a checkpoint seen earlier
// that the record must extend. On success one line says what was checked (and, with --time, a second
// line how long it took); on the first fault one line says what is wrong, and the exit status is 1.
// A command line it cannot use exits 2.
//
// Built in GOPATH mode (GO111MODULE=off) against Debian's golang-golang-x-mod-dev, since no module
// proxy is reachable.
//
// Where x/mod and the record's layout differ, this file has its own code: tile paths (no height in
// them, entry bundles under tile/entries/ with a uint16 length before each entry), the checkpoint's
// three lines (tlog.ParseTree only takes the Go checksum database's origin), the empty tree (x/mod's
// TreeHash(0) is all zeros, RFC 6962's is SHA-256 of nothing) and cosignatures (type 0x04, unknown to
// x/mod 0.7, which is why note.Open leaves them among the unverified signatures).
package main

import (
	"crypto/ed25519"
	"crypto/sha256"
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"fmt"
	"io/fs"
	"os"
	"path/filepath"
	"regexp"
	"sort"
	"strconv"
	"strings"
	"time"

	"golang.org/x/mod/sumdb/note"
	"golang.org/x/mod/sumdb/tlog"
)

const (
	tileHeight = 8
	tileWidth  = 1 << tileHeight
)

// An entry's exact shape. Go's RFC 3339 parser alone would take a one-digit hour or a comma before the
// fraction, so the shape is settled here and the calendar by time.Parse afterwards.
var entryShape = regexp.MustCompile(`^([1-9][0-9]*) (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) [0-9a-f]{64}\n$`)

var decimal = regexp.MustCompile(`^(0|[1-9][0-9]*)$`)

// What failed, said once, by whoever found it.
type fault struct{ text string }

func (f fault) Error() string { return f.text }

func faultf(format string, args ...any) error { return fault{fmt.Sprintf(format, args...)} }

// hexOf spells a hash in hex: tlog.Hash's own String is base64.
func hexOf(h tlog.Hash) string { return hex.EncodeToString(h[:]) }

// One checkpoint: its signed body, the three values read from it, and the signature lines the log's
// verifier did not claim (cosignatures among them).
type checkpoint struct {
	file   string
	body   string
	origin string
	size   int64
	root   tlog.Hash
	others []note.Signature
}

type witness struct {
	name string
	id   uint32
	key  ed25519.PublicKey
}

// The tree's hashes, level by level: levels[0] the leaf hashes, levels[k][i] the root of leaves
// i·2^k ... (i+1)·2^k - 1. Every complete subtree is here, so it answers x/mod's reads of stored
// hashes without x/mod having computed any of them.
type tree struct {
	levels [][]tlog.Hash
}

func buildTree(leaves []tlog.Hash) *tree {
	t := &tree{levels: [][]tlog.Hash{leaves}}
	for below := leaves; len(below) >= 2; {
		above := make([]tlog.Hash, len(below)/2)
		for i := range above {
			above[i] = tlog.NodeHash(below[2*i], below[2*i+1])
		}
		t.levels = append(t.levels, above)
		below = above
	}
	return t
}

func (t *tree) ReadHashes(indexes []int64) ([]tlog.Hash, error) {
	hashes := make([]tlog.Hash, len(indexes))
	for i, index := range indexes {
		level, n := tlog.SplitStoredHashIndex(index)
		if level >= len(t.levels) || n >= int64(len(t.levels[level])) {
			return nil, fmt.Errorf("no stored hash at level %d, index %d", level, n)
		}
		hashes[i] = t.levels[level][n]
	}
	return hashes, nil
}

// rootAt is the root of the tree of the first size leaves.
func (t *tree) rootAt(size int64) (tlog.Hash, error) {
	if size == 0 {
		return sha256.Sum256(nil), nil
	}
	return tlog.TreeHash(size, t)
}

// tilePath is the record's path of a tile: level "0", "1", ... or "entries"; N in three-digit groups,
// every group but the last prefixed with x; a partial tile's width after .p/.
func tilePath(level string, n int64, width int) string {
	groups := []string{fmt.Sprintf("%03d", n%1000)}
	for n /= 1000; n > 0; n /= 1000 {
		groups = append([]string{fmt.Sprintf("x%03d", n%1000)}, groups...)
	}
	path := "tile/" + level + "/" + strings.Join(groups, "/")
	if width < tileWidth {
		path += fmt.Sprintf(".p/%d", width)
	}
	return path
}

// readTile reads a tile of the given width. A partial tile is removed once the full one exists, so a
// missing .p/<W> falls back to the full tile. Returns the bytes, the path read, and whether that was a
// full tile standing in for a partial one.
func readTile(dir, level string, n int64, width int) ([]byte, string, bool, error) {
	path := tilePath(level, n, width)
	data, err := os.ReadFile(filepath.Join(dir, path))
	if err == nil || width == tileWidth || !errors.Is(err, fs.ErrNotExist) {
		if err != nil {
			return nil, path, false, faultf("%s: %v", path, err)
		}
		return data, path, false, nil
	}
	full := tilePath(level, n, tileWidth)
	data, err = os.ReadFile(filepath.Join(dir, full))
	if err != nil {
		return nil, path, false, faultf("neither %s nor %s can be read", path, full)
	}
	return data, full, true, nil
}

// widths lists the tiles of one level for count hashes at that level: all full but the last.
func widths(count int64) []int {
	var list []int
	for start := int64(0); start < count; start += tileWidth {
		w := count - start
		if w > tileWidth {
			w = tileWidth
		}
		list = append(list, int(w))
	}
	return list
}

func readEntries(dir string, size int64) ([][]byte, int, error) {
	entries := make([][]byte, 0, size)
	list := widths(size)
	for n, width := range list {
		data, path, standIn, err := readTile(dir, "entries", int64(n), width)
		if err != nil {
			return nil, 0, err
		}
		var bundle [][]byte
		for rest := data; len(rest) > 0; {
			if len(rest) < 2 {
				return nil, 0, faultf("%s: a length cut short after entry %d", path, len(bundle))
			}
			length := int(binary.BigEndian.Uint16(rest))
			if len(rest) < 2+length {
				return nil, 0, faultf("%s: entry %d says %d bytes, %d are left", path, len(bundle), length,
					len(rest)-2)
			}
			bundle = append(bundle, rest[2:2+length])
			rest = rest[2+length:]
		}
		want := width
		if standIn {
			want = tileWidth
		}
		if len(bundle) != want {
			return nil, 0, faultf("%s holds %d entries, not %d", path, len(bundle), want)
		}
		entries = append(entries, bundle[:width]...)
	}
	return entries, len(list), nil
}

func checkEntries(entries [][]byte) error {
	receipts := make(map[string]int, len(entries))
	for i, entry := range entries {
		match := entryShape.FindSubmatch(entry)
		if match == nil {
			return faultf("entry %d is not <receipt> <arrival> <digest>\\n: %q", i, entry)
		}
		if _, err := time.Parse("2006-01-02T15:04:05.000000Z", string(match[2])); err != nil {
			return faultf("entry %d: arrival %s is no time: %v", i, match[2], err)
		}
		receipt := string(match[1])
		if first, seen := receipts[receipt]; seen {
			return faultf("receipt %s is in entries %d and %d", receipt, first, i)
		}
		receipts[receipt] = i
	}
	return nil
}

// checkTiles compares every hash tile with the tree computed from the entries: level L holds the
// tree's level 8·L.
func checkTiles(dir string, t *tree) (int, error) {
	tiles := 0
	for level := 0; level*tileHeight < len(t.levels); level++ {
		hashes := t.levels[level*tileHeight]
		for n, width := range widths(int64(len(hashes))) {
			data, path, standIn, err := readTile(dir, strconv.Itoa(level), int64(n), width)
			if err != nil {
				return 0, err
			}
			want := width
			if standIn {
				want = tileWidth
			}
			if len(data) != want*tlog.HashSize {
				return 0, faultf("%s has %d bytes, not %d hashes of %d", path, len(data), want, tlog.HashSize)
			}
			for i := 0; i < width; i++ {
				var got tlog.Hash
				copy(got[:], data[i*tlog.HashSize:])
				if expected := hashes[n*tileWidth+i]; got != expected {
					return 0, faultf("%s: hash %d is %s, the entries give %s", path, i, hexOf(got), hexOf(expected))
				}
			}
			tiles++
		}
	}
	return tiles, nil
}

// readCheckpoint reads and opens the checkpoint at path; faults name it as shown.
func readCheckpoint(path, shown string, log note.Verifier) (*checkpoint, error) {
	msg, err := os.ReadFile(path)
	if err != nil {
		return nil, faultf("%s: %v", shown, err)
	}
	opened, err := note.Open(msg, note.VerifierList(log))
	if err != nil {
		return nil, faultf("%s: the log's signature does not verify: %v", shown, err)
	}
	c := &checkpoint{file: shown, body: opened.Text, others: opened.UnverifiedSigs}
	lines := strings.Split(opened.Text, "\n")
	if len(lines) != 4 || lines[3] != "" {
		return nil, faultf("%s: the body has %d lines, not origin, size and root", shown, len(lines)-1)
	}
	c.origin = lines[0]
	if c.origin != log.Name() {
		return nil, faultf("%s: origin %q is not the key's name %q", shown, c.origin, log.Name())
	}
	if !decimal.MatchString(lines[1]) {
		return nil, faultf("%s: size %q is not a decimal number", shown, lines[1])
	}
	if c.size, err = strconv.ParseInt(lines[1], 10, 64); err != nil {
		return nil, faultf("%s: size %q: %v", shown, lines[1], err)
	}
	root, err := base64.StdEncoding.Strict().DecodeString(lines[2])
	if err != nil || len(root) != tlog.HashSize || base64.StdEncoding.EncodeToString(root) != lines[2] {
		return nil, faultf("%s: root %q is not the base64 of 32 bytes", shown, lines[2])
	}
	copy(c.root[:], root)
	return c, nil
}

func parseWitness(vkey string) (witness, error) {
	parts := strings.SplitN(vkey, "+", 3)
	if len(parts) != 3 || parts[0] == "" || strings.ContainsAny(parts[0], " \t\n") || len(parts[1]) != 8 {
		return witness{}, fmt.Errorf("witness key %q is not <name>+<key ID>+<key>", vkey)
	}
	id, err := strconv.ParseUint(parts[1], 16, 32)
	if err != nil {
		return witness{}, fmt.Errorf("witness key %q: key ID %q is not hex", vkey, parts[1])
	}
	key, err := base64.StdEncoding.DecodeString(parts[2])
	if err != nil || len(key) != 1+ed25519.PublicKeySize || key[0] != 0x04 {
		return witness{}, fmt.Errorf("witness key %q: not base64 of 0x04 and a 32-byte key", vkey)
	}
	digest := sha256.Sum256(append([]byte(parts[0]+"\n"), key...))
	if binary.BigEndian.Uint32(digest[:4]) != uint32(id) {
		return witness{}, fmt.Errorf("witness key %q: key ID %s is not %x", vkey, parts[1], digest[:4])
	}
	return witness{name: parts[0], id: uint32(id), key: ed25519.PublicKey(key[1:])}, nil
}

// checkCosignatures verifies every cosignature line on c of a given witness key and returns how many
// there were. Lines of other keys are left alone, as note.Open leaves them.
func checkCosignatures(c *checkpoint, witnesses []witness) (int, error) {
	count := 0
	for _, sig := range c.others {
		for _, w := range witnesses {
			if sig.Name != w.name || sig.Hash != w.id {
				continue
			}
			raw, _ := base64.StdEncoding.DecodeString(sig.Base64) // note.Open has decoded it once
			if len(raw) != 4+8+ed25519.SignatureSize {
				return count, faultf("%s: cosignature of %s has %d bytes, not 76", c.file, w.name, len(raw))
			}
			stamp := binary.BigEndian.Uint64(raw[4:12])
			signed := "cosignature/v1\ntime " + strconv.FormatUint(stamp, 10) + "\n" + c.body
			if !ed25519.Verify(w.key, []byte(signed), raw[12:]) {
				return count, faultf("%s: cosignature of %s (time %d) does not verify", c.file, w.name, stamp)
			}
			count++
		}
	}
	return count, nil
}

type options struct {
	dir       string
	vkey      string
	witnesses []string
	olds      []string
	timed     bool
}

func parseOptions(args []string) (options, error) {
	var o options
	var positional []string
	for i := 0; i < len(args); i++ {
		switch args[i] {
		case "--time":
			o.timed = true
		case "--witness", "--old":
			if i+1 == len(args) {
				return o, fmt.Errorf("%s needs a value", args[i])
			}
			if args[i] == "--witness" {
				o.witnesses = append(o.witnesses, args[i+1])
			} else {
				o.olds = append(o.olds, args[i+1])
			}
			i++
		default:
			if strings.HasPrefix(args[i], "--") {
				return o, fmt.Errorf("unknown option %s", args[i])
			}
			positional = append(positional, args[i])
		}
	}
	if len(positional) != 2 {
		return o, errors.New("usage: checkrecord [--time] DIR VKEY [--witness VKEY]... [--old CHECKPOINT_FILE]...")
	}
	o.dir, o.vkey = positional[0], positional[1]
	return o, nil
}

func check(o options, log note.Verifier, witnesses []witness) (string, error) {
	current, err := readCheckpoint(filepath.Join(o.dir, "checkpoint"), "checkpoint", log)
	if err != nil {
		return "", err
	}
	cosignatures, err := checkCosignatures(current, witnesses)
	if err != nil {
		return "", err
	}
	entries, bundles, err := readEntries(o.dir, current.size)
	if err != nil {
		return "", err
	}
	if err := checkEntries(entries); err != nil {
		return "", err
	}
	leaves := make([]tlog.Hash, len(entries))
	for i, entry := range entries {
		leaves[i] = tlog.RecordHash(entry)
	}
	t := buildTree(leaves)
	tiles, err := checkTiles(o.dir, t)
	if err != nil {
		return "", err
	}
	root, err := t.rootAt(current.size)
	if err != nil {
		return "", faultf("tree hash: %v", err)
	}
	if root != current.root {
		return "", faultf("checkpoint: signed root %s, the entries give %s", hexOf(current.root), hexOf(root))
	}
	for i := int64(0); i < current.size; i++ {
		proof, err := tlog.ProveRecord(current.size, i, t)
		if err != nil {
			return "", faultf("entry %d: no inclusion proof: %v", i, err)
		}
		if err := tlog.CheckRecord(proof, current.size, current.root, i, tlog.RecordHash(entries[i])); err != nil {
			return "", faultf("entry %d: inclusion in the signed tree: %v", i, err)
		}
	}

	for _, file := range o.olds {
		old, err := readCheckpoint(file, file, log)
		if err != nil {
			return "", err
		}
		n, err := checkCosignatures(old, witnesses)
		if err != nil {
			return "", err
		}
		cosignatures += n
		if err := checkConsistency(old, current, t); err != nil {
			return "", err
		}
	}

	checkpoints, n, err := checkKeptCheckpoints(o.dir, current, t, log, witnesses)
	if err != nil {
		return "", err
	}
	cosignatures += n
	return fmt.Sprintf("record ok: size %d, %d entries in %d bundles, %d hash tiles, %d inclusion proofs, "+
		"%d old checkpoints consistent, %d checkpoints, %d cosignatures checked",
		current.size, len(entries), bundles, tiles, current.size, len(o.olds), checkpoints, cosignatures), nil
}

func checkConsistency(old, current *checkpoint, t *tree) error {
	if old.size > current.size {
		return faultf("%s: size %d is beyond the record's %d", old.file, old.size, current.size)
	}
	if old.size == 0 {
		if old.root != sha256.Sum256(nil) {
			return faultf("%s: size 0 with root %s, not the empty tree's", old.file, hexOf(old.root))
		}
		return nil
	}
	proof, err := tlog.ProveTree(current.size, old.size, t)
	if err != nil {
		return faultf("%s: no consistency proof: %v", old.file, err)
	}
	if err := tlog.CheckTree(proof, current.size, current.root, old.size, old.root); err != nil {
		return faultf("%s: the tree of size %d is not a prefix of the record: %v", old.file, old.size, err)
	}
	return nil
}

// checkKeptCheckpoints checks DIR/checkpoints/<size>: each signed by the log, of the size its name says,
// with the root of the record's first <size> entries, and its cosignatures.
func checkKeptCheckpoints(dir string, current *checkpoint, t *tree, log note.Verifier,
	witnesses []witness) (int, int, error) {
	folder := filepath.Join(dir, "checkpoints")
	files, err := os.ReadDir(folder)
	if errors.Is(err, fs.ErrNotExist) {
		return 0, 0, nil
	}
	if err != nil {
		return 0, 0, faultf("checkpoints/: %v", err)
	}
	sort.Slice(files, func(i, j int) bool { return files[i].Name() < files[j].Name() })
	checkpoints, cosignatures := 0, 0
	for _, file := range files {
		// Only <size> names are checkpoints; whatever else is there (a list for the record's page) is
		// not the record's to vouch for.
		name := file.Name()
		if !decimal.MatchString(name) {
			continue
		}
		checkpoints++
		kept, err := readCheckpoint(filepath.Join(folder, name), "checkpoints/"+name, log)
		if err != nil {
			return 0, 0, err
		}
		if strconv.FormatInt(kept.size, 10) != name {
			return 0, 0, faultf("checkpoints/%s: holds size %d", name, kept.size)
		}
		if kept.size > current.size {
			return 0, 0, faultf("checkpoints/%s: beyond the record's size %d", name, current.size)
		}
		root, err := t.rootAt(kept.size)
		if err != nil {
			return 0, 0, faultf("checkpoints/%s: tree hash: %v", name, err)
		}
		if root != kept.root {
			return 0, 0, faultf("checkpoints/%s: signed root %s, the first %d entries give %s", name,
				hexOf(kept.root), kept.size, hexOf(root))
		}
		n, err := checkCosignatures(kept, witnesses)
		if err != nil {
			return 0, 0, err
		}
		cosignatures += n
	}
	return checkpoints, cosignatures, nil
}

func main() {
	o, err := parseOptions(os.Args[1:])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	log, err := note.NewVerifier(o.vkey)
	if err != nil {
		fmt.Fprintf(os.Stderr, "log key %q: %v\n", o.vkey, err)
		os.Exit(2)
	}
	var witnesses []witness
	for _, vkey := range o.witnesses {
		w, err := parseWitness(vkey)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		witnesses = append(witnesses, w)
	}
	start := time.Now()
	summary, err := check(o, log, witnesses)
	elapsed := time.Since(start)
	if err != nil {
		fmt.Println("record rejected: " + err.Error())
		os.Exit(1)
	}
	fmt.Println(summary)
	if o.timed {
		fmt.Printf("checked in %.6f s\n", elapsed.Seconds())
	}
}
