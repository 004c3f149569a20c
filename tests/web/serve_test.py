#!/usr/bin/env python3
"""`pellomatic-cli serve` as the plant's network would try it, with plain
HTTP clients beside the browser test: where the token may come from and what
it must be; sign-in by the form's body only, a session id (never the token) in
the cookie, every data route refused without it, wrong tokens slowed down and
logged without the token; HTTPS with a certificate made here; an address off
this machine only with a token and TLS or --plain-http; the Host check on
loopback; a port in use refused; ranges ignored, gzip at a sane level; a
record file replaced, deleted or in a folder the server may not write.

Usage: serve_test.py BIN_DIR OUT_DIR"""

import gzip
import http.client
import json
import os
import shutil
import signal
import socket
import sqlite3
import ssl
import stat
import subprocess
import sys
import tempfile
import time

from webcheck import eventually, make_certificate

TOKEN = "plant-floor-token-0123456789"
ROWS = 2345  # more than two of the pages a download reads at a time
DATA_ROUTES = ["/api/overview", "/api/records", "/download/records.csv", "/download/records.json"]


class Checks:
    def __init__(self):
        self.failures = []
        self.count = 0

    def __call__(self, name, ok, detail=""):
        self.count += 1
        print(("ok    " if ok else "FAIL  ") + name + ("" if ok else ": " + str(detail)[:600]), flush=True)
        if not ok:
            self.failures.append(name)


class Serve:
    """One `pellomatic-cli serve`, its URL read from its first line."""

    def __init__(self, bin_dir, work, args, env, db):
        self.err_path = tempfile.mktemp(dir=work, suffix=".err")
        self.err = open(self.err_path, "w")
        self.process = subprocess.Popen([bin_dir + "/pellomatic-cli", "--db", db, "serve"] + args, env=env, cwd=work,
                                        stdout=subprocess.PIPE, stderr=self.err, text=True)
        line = self.process.stdout.readline()
        self.url = line.split()[-1] if line.startswith("serving") else None
        self.port = int(self.url.rsplit(":", 1)[1].strip("/")) if self.url else None

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.err.close()
        return self.process.returncode


def request(port, method, path, body=None, headers=None, tls=None, source=None):
    """(status, headers as a dict of lower-case names, body bytes); status 0 when the connection failed."""
    if tls:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=tls)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30, source_address=source)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, {k.lower(): v for k, v in reply.getheaders()}, reply.read()
    except (OSError, http.client.HTTPException):
        return 0, {}, b""
    finally:
        conn.close()


def sign_in(port, token, tls=None, path="/login"):
    return request(port, "POST", path, body="token=" + token,
                   headers={"Content-Type": "application/x-www-form-urlencoded"}, tls=tls)


def cookie_of(headers):
    """name=value of a Set-Cookie header, and its attributes in lower case."""
    parts = [p.strip() for p in headers.get("set-cookie", "").split(";")]
    return parts[0], [p.lower() for p in parts[1:]]


def token_file(work, name, text, mode=0o600):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def run_cli(bin_dir, work, env, db, *args):
    return subprocess.run([bin_dir + "/pellomatic-cli", "--db", db] + list(args), env=env, cwd=work,
                          capture_output=True, text=True, timeout=120)


def tokens_and_sessions(check, bin_dir, work, env, db):
    refused = run_cli(bin_dir, work, env, db, "serve", "--listen", "127.0.0.1:0",
                      "--token-file", token_file(work, "open.token", TOKEN + "\n", 0o644))
    check("a token file others may read is refused", refused.returncode == 1 and "chmod 600" in refused.stderr,
          refused.stderr)
    short = run_cli(bin_dir, work, env, db, "serve", "--listen", "127.0.0.1:0",
                    "--token-file", token_file(work, "short.token", "only-fifteen-ch\n"))
    check("a token under 16 characters is refused", short.returncode == 1 and "at least 16" in short.stderr,
          short.stderr)

    # Trailing white space and a CR of the file are not part of the token.
    serve = Serve(bin_dir, work, ["--listen", "127.0.0.1:0", "--token-file",
                                  token_file(work, "good.token", TOKEN + " \r\n")], env, db)
    try:
        port = serve.port
        status, _, _ = request(port, "GET", "/api/overview")
        check("no data without signing in", status == 401, status)
        status, headers, body = sign_in(port, "wrong-token-" + "x" * 20)
        check("a wrong token is told so on the sign-in page",
              status == 401 and b"That token is wrong." in body and "set-cookie" not in headers, (status, body[:300]))
        status, headers, _ = sign_in(port, TOKEN)
        check("the right token right after a wrong one waits", status == 429 and "retry-after" in headers, status)
        time.sleep(int(headers.get("retry-after", "1")) + 0.5)
        status, headers, _ = request(port, "POST", "/login?token=" + TOKEN)
        check("a token in the URL does not sign in", status == 401 and "set-cookie" not in headers, status)
        time.sleep(2.5)
        status, headers, _ = sign_in(port, TOKEN)
        cookie, attributes = cookie_of(headers)
        check("signing in sets a session cookie",
              status == 303 and cookie.startswith("pello_session=") and
              {"httponly", "samesite=strict", "path=/"} <= set(attributes) and
              any(a.startswith("max-age=") for a in attributes), (status, headers))
        check("the cookie does not hold the token", TOKEN not in cookie and len(cookie) > 40, cookie)
        for route in DATA_ROUTES:
            without, _, _ = request(port, "GET", route)
            forged, _, _ = request(port, "GET", route, headers={"Cookie": "pello_session=" + "0" * 64})
            token_cookie, _, _ = request(port, "GET", route, headers={"Cookie": "pello_session=" + TOKEN})
            signed, _, body = request(port, "GET", route, headers={"Cookie": cookie})
            bearer, _, _ = request(port, "GET", route, headers={"Authorization": "Bearer " + TOKEN})
            check("%s: refused without the session, given with it or the bearer token" % route,
                  (without, forged, token_cookie, signed, bearer) == (401, 401, 401, 200, 200) and
                  (route != "/download/records.csv" or body.startswith(b"time,station")),
                  (without, forged, token_cookie, signed, bearer))
        status, _, body = request(port, "GET", "/", headers={"Cookie": cookie})
        check("the page itself with the session, the sign-in form without",
              status == 200 and b"app.js" in body and b"app.js" not in request(port, "GET", "/")[2], status)
        # A wrong bearer token counts as a wrong sign-in.
        request(port, "GET", "/api/overview", headers={"Authorization": "Bearer not-the-token-at-all"})
        status, _, _ = request(port, "GET", "/api/overview", headers={"Authorization": "Bearer " + TOKEN})
        check("a wrong bearer token slows the next one too", status == 429, status)
        log = serve.stderr()
        check("wrong tokens are logged, without the token",
              log.count("a wrong token from 127.0.0.1") >= 2 and TOKEN not in log and "wrong-token-" not in log, log)
    finally:
        serve.stop()

    for how, args, extra in [("PELLOMATIC_TOKEN", [], {"PELLOMATIC_TOKEN": TOKEN}), ("--token", ["--token", TOKEN], {})]:
        serve = Serve(bin_dir, work, ["--listen", "127.0.0.1:0"] + args, dict(env, **extra), db)
        try:
            status, headers, _ = sign_in(serve.port, TOKEN) if serve.port else (0, {}, b"")
            cookie, _ = cookie_of(headers)
            data, _, _ = request(serve.port, "GET", "/api/overview", headers={"Cookie": cookie}) if serve.port else (0,)
            check("the token from " + how + " signs in", status == 303 and data == 200, (status, data))
        finally:
            serve.stop()


def tls_and_exposure(check, bin_dir, work, env, db):
    cert, key = make_certificate(work)
    tokens = token_file(work, "tls.token", TOKEN)
    os.chmod(key, 0o644)
    refused = run_cli(bin_dir, work, env, db, "serve", "--listen", "127.0.0.1:0", "--token-file", tokens,
                      "--tls-cert", cert, "--tls-key", key)
    check("a TLS key others may read is refused", refused.returncode == 1 and "chmod 600" in refused.stderr,
          refused.stderr)
    os.chmod(key, 0o600)
    context = ssl.create_default_context(cafile=cert)
    serve = Serve(bin_dir, work, ["--listen", "127.0.0.1:0", "--token-file", tokens, "--tls-cert", cert,
                                  "--tls-key", key], env, db)
    try:
        check("serve says its https URL", (serve.url or "").startswith("https://127.0.0.1:"), serve.url)
        status, headers, _ = sign_in(serve.port, TOKEN, tls=context)
        cookie, attributes = cookie_of(headers)
        check("under TLS the cookie is Secure and host-only",
              status == 303 and cookie.startswith("__Host-pello_session=") and "secure" in attributes, headers)
        status, _, body = request(serve.port, "GET", "/api/records", headers={"Cookie": cookie}, tls=context)
        check("the record over HTTPS", status == 200 and body.startswith(b"["), status)
        status, _, _ = request(serve.port, "GET", "/api/records", headers={"Cookie": cookie})
        check("no answer in clear on the HTTPS port", status == 0, status)
    finally:
        serve.stop()

    listen = ["--listen", "0.0.0.0:0"]
    bare = run_cli(bin_dir, work, env, db, "serve", *listen)
    check("an address off this machine needs a token", bare.returncode == 1 and "needs a token" in bare.stderr,
          bare.stderr)
    clear = run_cli(bin_dir, work, env, db, "serve", *listen, "--token-file", tokens)
    check("... and TLS, or --plain-http", clear.returncode == 1 and "--plain-http" in clear.stderr, clear.stderr)
    serve = Serve(bin_dir, work, listen + ["--token-file", tokens, "--plain-http"], env, db)
    warned = serve.port is not None and "WARNING: plain HTTP" in serve.stderr()
    serve.stop()
    check("--plain-http serves, warning that the token travels in clear", warned, serve.stderr())
    serve = Serve(bin_dir, work, listen + ["--token-file", tokens, "--tls-cert", cert, "--tls-key", key], env, db)
    quiet = serve.port is not None and "WARNING" not in serve.stderr()
    serve.stop()
    check("with TLS it serves without a warning", quiet, serve.stderr())


def host_port_and_limits(check, bin_dir, work, env, db):
    serve = Serve(bin_dir, work, ["--listen", "127.0.0.1:0"], env, db)
    try:
        port = serve.port
        for route in ["/"] + DATA_ROUTES:
            status, _, body = request(port, "GET", route, headers={"Host": "attacker.example"})
            check("Host: attacker.example gets 421 and no data at " + route,
                  status == 421 and b"LOT" not in body and b"[" not in body, (status, body[:200]))
        answers = [request(port, "GET", "/api/overview", headers={"Host": host})[0]
                   for host in ["localhost:%d" % port, "127.0.0.1:%d" % port, "127.0.0.1", "[::1]:%d" % port]]
        check("loopback names are served", answers == [200] * 4, answers)
        second = run_cli(bin_dir, work, env, db, "serve", "--listen", "127.0.0.1:%d" % port)
        check("a second serve on a port in use fails", second.returncode == 1 and "address in use" in second.stderr,
              second.stderr)
        answered = [request(port, "GET", "/app.js")[0] for _ in range(20)]
        check("the first still has every request", answered == [200] * 20, answered)

        whole = request(port, "GET", "/app.js")[2]
        ranges = "bytes=" + ",".join("0-%d" % (i % 50) for i in range(1000))
        status, headers, body = request(port, "GET", "/app.js", headers={"Range": ranges})
        check("ranges are ignored: the file once", status == 200 and body == whole and
              "multipart" not in headers.get("content-type", ""), (status, len(body)))
        status, headers, body = request(port, "GET", "/download/records.csv", headers={"Accept-Encoding": "br, gzip"})
        plain = request(port, "GET", "/download/records.csv")[2]
        check("downloads are gzip, never Brotli", status == 200 and headers.get("content-encoding") == "gzip" and
              gzip.decompress(body) == plain, (status, headers))
        serials = [line.split(b",")[8] for line in plain.split(b"\r\n")[1:] if line]
        check("a download holds every row once, the latest first, across its pages",
              serials == [b"SV%04d" % i for i in reversed(range(ROWS))], (len(serials), serials[:3]))
        rows = json.loads(request(port, "GET", "/download/records.json?limit=2001")[2])
        check("... as JSON too, to its limit", [r["serial"] for r in rows] == ["SV%04d" % i for i in
                                                                             reversed(range(ROWS - 2001, ROWS))],
              len(rows))
        shown = json.loads(request(port, "GET", "/api/records?limit=100000")[2])
        check("the page's own rows are one page at most", len(shown) == 1000, len(shown))
        status, _, _ = request(port, "POST", "/login", body="token=" + "x" * 4096,
                               headers={"Content-Type": "application/x-www-form-urlencoded"})
        check("a body larger than a sign-in form is refused", status in (0, 413), status)
        status, headers, _ = request(port, "DELETE", "/")
        check("other methods are refused", status == 405, status)
    finally:
        serve.stop()


def overview_status(port):
    status, _, body = request(port, "GET", "/api/overview")
    return status, body


def record_files(check, bin_dir, work, env, db):
    other = os.path.join(work, "other.db")
    run_cli(bin_dir, work, env, other, "batch", "create", "OTHER-LOT", "--first", "OT001", "--count", "3",
            "--code", "ABCDEFGH_123")
    served = os.path.join(work, "served.db")
    shutil.copy(db, served)
    serve = Serve(bin_dir, work, ["--listen", "127.0.0.1:0"], env, served)
    try:
        port = serve.port
        check("the record as it was", b"LOT-1" in overview_status(port)[1])
        os.replace(other, served)
        check("a replaced record file is read anew",
              eventually(lambda: b"OTHER-LOT" in overview_status(port)[1], 10), overview_status(port))
        os.rename(served, served + ".away")
        status, body = overview_status(port)
        check("a deleted record file is reported", status == 503 and b"is gone" in body, (status, body))
        os.rename(served + ".away", served)
        check("and read again when it is back", eventually(lambda: overview_status(port)[0] == 200, 10))
    finally:
        code = serve.stop()
    check("serve ends with 0 on Ctrl+C, having said what happened to the record",
          code == 0 and "lost the record" in serve.stderr() and "reading the record again" in serve.stderr(),
          (code, serve.stderr()))


def read_only_folder(check, bin_dir, work, env, db):
    """A record in a folder the server's account may not write, with no writer holding it open."""
    root = os.geteuid() == 0
    # As root, the unprivileged account may not reach into the checkout: the folder is then one of its own in /tmp.
    folder = tempfile.mkdtemp(prefix="pellomatic-test-ro-", dir="/tmp") if root else os.path.join(work, "ro")
    try:
        if not root:
            os.makedirs(folder)
        record = os.path.join(folder, "record.db")
        shutil.copy(db, record)
        cli = bin_dir + "/pellomatic-cli"
        if root:
            shutil.copy(cli, folder)
            cli = os.path.join(folder, "pellomatic-cli")
            os.chmod(folder, 0o755)
            os.chmod(record, 0o644)
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        else:
            os.chmod(folder, 0o555)
            prefix = []
        out = tempfile.TemporaryFile(dir=work)
        process = subprocess.Popen(prefix + [cli, "--db", record, "serve", "--listen", "127.0.0.1:0"], env=env,
                                   cwd="/", stdout=subprocess.PIPE, stderr=out, text=True)
        line = process.stdout.readline()
        try:
            port = int(line.split(":")[-1].strip("/\n")) if line.startswith("serving") else None
            out.seek(0)
            check("serve reads a record it cannot write beside", port is not None and
                  b"LOT-1" in overview_status(port)[1], (line, out.read()))
            if port and not root:
                os.chmod(folder, 0o755)
            if port:
                run_cli(bin_dir, work, env, record, "batch", "create", "LATER-LOT", "--first", "LA001", "--count", "2",
                        "--code", "ABCDEFGH_123")
                check("... and sees what a writer adds later",
                      eventually(lambda: b"LATER-LOT" in overview_status(port)[1], 10), overview_status(port))
        finally:
            process.send_signal(signal.SIGINT)
            process.wait(timeout=30)
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    bin_dir, out_dir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(out_dir, exist_ok=True)
    work = tempfile.mkdtemp(dir=out_dir)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PELLOMATIC_", "PG"))}
    env.update(HOME=work + "/home", XDG_RUNTIME_DIR=work + "/runtime", XDG_DATA_HOME=work + "/data",
               XDG_STATE_HOME=work + "/state")
    os.makedirs(env["HOME"])
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    db = os.path.join(work, "record.db")
    run_cli(bin_dir, work, env, db, "batch", "create", "LOT-1", "--first", "SV001", "--count", "40",
            "--code", "ABCDEFGH_123")
    # Rows for the downloads, written as a station's would be.
    with sqlite3.connect(db) as c:
        columns = [r[1] for r in c.execute("PRAGMA table_info(records)")]
        c.executemany("INSERT INTO records (time, station, link, port, field_before, field_written, code_written, "
                      "outcome, verify, batch, serial, detail, step, operator, token) VALUES "
                      "(?, 'bench-1', 'rs232', '/dev/ttyS0', '', ?, 'ABCDEFGH_123', 'programmed', 'matched', "
                      "'LOT-1', ?, '', 'QBOOT', 'Ann', ?)",
                      [("2026-01-01T%02d:%02d:00Z" % (i // 60, i % 60), "05SV%04d" % i, "SV%04d" % i, "t%d" % i)
                       for i in range(ROWS)])
        assert "token" in columns
    check = Checks()
    for group in (tokens_and_sessions, tls_and_exposure, host_port_and_limits, record_files, read_only_folder):
        try:
            group(check, bin_dir, work, env, db)
        except Exception as e:  # a group that breaks is a failure, the others still run
            check(group.__name__ + " ran to its end", False, repr(e))
    print("%d passed, %d failed" % (check.count - len(check.failures), len(check.failures)))
    return 0 if not check.failures else 1


if __name__ == "__main__":
    sys.exit(main())
