#!/usr/bin/env python3
"""Real processes for the process lock, the interrupt handler and the supervisor's streams, driving the
app_lock_peer test program (lock, signal handler, wait).

Usage: app_lock_and_signals.py APP_LOCK_PEER
"""
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

failures = []


def check(cond, what, detail=""):
    if not cond:
        failures.append(what + (": " + detail if detail else ""))


class Peer:
    def __init__(self, binary, lock_dir, base, env_extra=None, pass_fds=(), preexec=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update(env_extra or {})
        self.p = subprocess.Popen([binary, lock_dir, base], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  pass_fds=pass_fds, preexec_fn=preexec)
        self.out = b""
        self.err = b""

    def wait_for(self, needle, stream="out", seconds=10):
        """Reads until needle appears in the stream or the process ends; True when it appeared."""
        deadline = time.monotonic() + seconds
        pipe = self.p.stdout if stream == "out" else self.p.stderr
        while time.monotonic() < deadline:
            if needle.encode() in (self.out if stream == "out" else self.err):
                return True
            ready, _, _ = select.select([pipe], [], [], 0.1)
            if ready:
                chunk = os.read(pipe.fileno(), 65536)
                if not chunk:
                    return False
                if stream == "out":
                    self.out += chunk
                else:
                    self.err += chunk
        return False

    def finish(self, sig=None):
        if sig is not None:
            self.p.send_signal(sig)
        try:
            out, err = self.p.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            out, err = self.p.communicate()
        self.out += out
        self.err += err
        return self.p.returncode, self.err.decode(errors="replace")


def main():
    binary = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        lock_dir = os.path.join(tmp, "locks")
        first = Peer(binary, lock_dir, "qm-mysql-query_1")
        check(first.wait_for("locked supervised=false"), "first instance takes the lock", first.err.decode())

        second = Peer(binary, lock_dir, "qm-mysql-query_1")
        rc, err = second.finish()
        check(rc == 1 and "Cannot lock file" in err, "same directory and base name fail", f"rc={rc} err={err!r}")

        other = Peer(binary, lock_dir, "qm-mysql-query_2")
        check(other.wait_for("locked"), "another base name runs", other.err.decode())

        rc, err = first.finish(signal.SIGINT)
        check(rc == 0 and "app_lock_peer version 0.1 exiting on interrupt\n" in err, "SIGINT", f"rc={rc} err={err!r}")
        rc, err = other.finish(signal.SIGTERM)
        check(rc == 0 and "app_lock_peer version 0.1 exiting on terminated\n" in err, "SIGTERM",
              f"rc={rc} err={err!r}")

        # The lock ends with its process.
        again = Peer(binary, lock_dir, "qm-mysql-query_1")
        check(again.wait_for("locked"), "the lock is free once its holder ended", again.err.decode())
        again.finish(signal.SIGTERM)

        # Under a supervisor that hands over its streams, descriptors 3 and 4 are copied into the log.
        r3, w3 = os.pipe()
        r4, w4 = os.pipe()
        hi3, hi4 = os.dup(r3), os.dup(r4)

        def move_fds():
            os.dup2(hi3, 3)
            os.dup2(hi4, 4)

        # Descriptors not passed are closed after move_fds runs, so 3 and 4 are the ones to keep.
        sup = Peer(binary, lock_dir, "qm-mysql-query_3", {"__QM_SUPERVISOR": "streams:1"}, pass_fds=(3, 4),
                   preexec=move_fds)
        for fd in (r3, r4, hi3, hi4):
            os.close(fd)
        check(sup.wait_for("locked supervised=true"), "supervised child starts", sup.err.decode())
        os.write(w3, b"hello from stdout\r\n")
        os.write(w4, b"oops from stderr\n")
        check(sup.wait_for("(stdout)  hello from stdout\n", "err"), "supervisor stdout copied", sup.err.decode())
        check(sup.wait_for("(stderr)  oops from stderr\n", "err"), "supervisor stderr copied", sup.err.decode())
        check("[WARN]" in sup.err.decode(), "copied lines are warnings", sup.err.decode())
        os.close(w3)
        os.close(w4)
        sup.finish(signal.SIGTERM)

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
