// checkreceipt reads receipts' tokens as an outsider would and checks them with Go's
// golang.org/x/mod/sumdb/note, an implementation of signed notes the service shares no code with:
// each token must rebuild into a signed note that note.Open accepts under the log's verifier key, and
// whose text a checkpoint reader must refuse.
//
//	checkreceipt VKEY TOKEN...
//
// For each token one line: "ok <entry>" (the signed entry, its line end dropped), "invalid <why>" or
// "checkpoint <size>" (a receipt that would pass for a checkpoint, which must never happen). A command
// line it cannot use exits 2.
//
// The token, from docs/record.md ("Receipts"): base64url without padding of the receipt number (5 bytes,
// big-endian), the arrival in µs since 1970 (7 bytes), the SHA-256 digest (32 bytes) and the Ed25519
// signature (64 bytes); the note's text is "zorvik-receipt/v1 <origin>\n<entry>\n", the origin being
// the verifier key's name.
package main

import (
	"encoding/base64"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"os"
	"regexp"
	"strconv"
	"strings"
	"time"

	"golang.org/x/mod/sumdb/note"
)

var decimal = regexp.MustCompile(`^(0|[1-9][0-9]*)$`)

// checkpointSize is what a C2SP tlog-checkpoint reader would take from a note's text: the origin it
// expects on the first line, a decimal size on the second and a base64 SHA-256 root on the third.
func checkpointSize(text, origin string) (int64, bool) {
	lines := strings.Split(text, "\n")
	if len(lines) < 4 || lines[0] != origin || !decimal.MatchString(lines[1]) {
		return 0, false
	}
	root, err := base64.StdEncoding.DecodeString(lines[2])
	if err != nil || len(root) != 32 {
		return 0, false
	}
	size, err := strconv.ParseInt(lines[1], 10, 64)
	return size, err == nil
}

func check(verifier note.Verifier, token string) string {
	raw, err := base64.RawURLEncoding.DecodeString(token)
	if err != nil || len(raw) != 108 {
		return "invalid not a token"
	}
	number := binary.BigEndian.Uint64(append([]byte{0, 0, 0}, raw[0:5]...))
	micros := int64(binary.BigEndian.Uint64(append([]byte{0}, raw[5:12]...)))
	moment := time.UnixMicro(micros).UTC().Format("2006-01-02T15:04:05.000000Z")
	entry := fmt.Sprintf("%d %s %s", number, moment, hex.EncodeToString(raw[12:44]))
	text := "zorvik-receipt/v1 " + verifier.Name() + "\n" + entry + "\n"
	signature := make([]byte, 4, 68)
	binary.BigEndian.PutUint32(signature, verifier.KeyHash())
	signature = append(signature, raw[44:]...)
	message := text + "\n\u2014 " + verifier.Name() + " " + base64.StdEncoding.EncodeToString(signature) + "\n"
	opened, err := note.Open([]byte(message), note.VerifierList(verifier))
	if err != nil {
		return "invalid " + err.Error()
	}
	if size, ok := checkpointSize(opened.Text, verifier.Name()); ok {
		return fmt.Sprintf("checkpoint %d", size)
	}
	return "ok " + entry
}

func main() {
	if len(os.Args) < 3 {
		fmt.Fprintln(os.Stderr, "usage: checkreceipt VKEY TOKEN...")
		os.Exit(2)
	}
	verifier, err := note.NewVerifier(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, "checkreceipt: the verifier key:", err)
		os.Exit(2)
	}
	for _, token := range os.Args[2:] {
		fmt.Println(check(verifier, token))
	}
}
