# Sourced by the packaging tests: failure counting, Wine runs, signing.
#   WORK    a scratch directory the test made
#   WINE_RUN the Wine runner (scripts/wine-run.sh or the installed copy)
PYTHON=/usr/bin/python3  # Debian's, which has pefile
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run_wine PROGRAM ARGS...: its standard output with "\r\n" as "\n", its
# standard error in $WORK/stderr, its exit status (only the low 8 bits of a
# Windows status reach Linux).
run_wine() { "$WINE_RUN" "$@" </dev/null 2>"$WORK/stderr" | tr -d '\r'; }

# sign EXE SIGNED: Authenticode-signs a copy with a certificate made for
# this test only, and checks the signature's structure and digest.
sign() {
  local exe="$1" signed="$2"
  if [ ! -f "$WORK/cert.pem" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/key.pem" -out "$WORK/cert.pem" -days 2 \
      -subj "/CN=onefile test signer" >/dev/null 2>&1 || fail "openssl could not make a certificate"
  fi
  osslsigncode sign -certs "$WORK/cert.pem" -key "$WORK/key.pem" -n "onefile test" -in "$exe" -out "$signed" \
    >/dev/null || { fail "$exe: osslsigncode sign failed"; return 1; }
  osslsigncode verify -in "$signed" -CAfile "$WORK/cert.pem" >"$WORK/verify.txt" 2>&1 \
    || { fail "$signed: osslsigncode verify failed"; cat "$WORK/verify.txt"; }
}

# expect_listed PACKER EXE: list reads the executable's payload and verifies it.
expect_listed() {
  "$1" list "$2" >"$WORK/list.txt" 2>&1 || { fail "$2: list failed"; cat "$WORK/list.txt"; return; }
  grep -qx "checksum:   verified" "$WORK/list.txt" || fail "$2: list does not verify the payload"
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "$1"
}
