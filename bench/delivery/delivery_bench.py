#!/usr/bin/python3
"""End-to-end throughput: smtp-source → relay → smtp-sink, with Postfix as
the reference.

Postwerft (tenant driver "smtp", mode "none") and private Postfix instances
relay to the same smtp-sink on a free loopback port. For each message size
the same load (smtp-source, 10 parallel sessions by default) goes through
each system in turn; the clock runs from the first connection until the
sink has received every message, and the queue must be empty.

Systems in every run:
  postwerft       the service as built: at most three deliveries at once
  postfix         Postfix with its default of 20 deliveries per destination
  postfix-3       Postfix limited to three deliveries, like the service
Optionally, with --variant NAME=PATH, another postwerft-service binary on its
own data directory (e.g. a scratch build with a raised delivery limit).

    sudo /usr/bin/python3 bench/delivery/delivery_bench.py [--json FILE] [--quick]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "intake"))
import loadkit as lk  # noqa: E402

TIMEOUT = 900


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(lk.ROOT, "build-bench"), help="build directory (bin/, tests/)")
    ap.add_argument("--clients", type=int, default=10, help="parallel smtp-source sessions")
    ap.add_argument("--sizes", default="5KB,1MB", help="message sizes: " + ", ".join(lk.SIZES))
    ap.add_argument("--messages", default="5KB=3000,1MB=600", help="messages per run and size")
    ap.add_argument("--repeat", type=int, default=3, help="runs per system and size; the median is reported")
    ap.add_argument("--variant", action="append", default=[], metavar="NAME=PATH",
                    help="also measure this postwerft-service binary")
    ap.add_argument("--quick", action="store_true", help="a fifth of the messages, one run (smoke test of the driver)")
    ap.add_argument("--json", help="also write the results to this file")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory (logs, queues)")
    args = ap.parse_args()
    if args.quick:
        args.repeat = 1
    return args


def end_to_end(port, sink, pending, n, clients, size):
    """Sends n messages and waits until the sink has them all and the
    queue is empty; returns (seconds until accepted, seconds until delivered)."""
    target = sink.count() + n
    argv = [lk.SMTP_SOURCE, "-s", str(clients), "-m", str(n), "-l", str(size), "-f", lk.SENDER, "-t",
            lk.RECIPIENT, "-M", lk.HELO, f"127.0.0.1:{port}"]
    t0 = time.monotonic()
    src = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = src.communicate(timeout=TIMEOUT)
    finally:
        if src.poll() is None:
            src.kill()
            src.wait(timeout=10)
    accepted = time.monotonic() - t0
    if src.returncode != 0:
        raise RuntimeError(f"smtp-source endete mit {src.returncode}: {out.decode(errors='replace')[-500:]}")
    lk.wait_for(lambda: sink.count() >= target, TIMEOUT - accepted, "alle Nachrichten beim smtp-sink", interval=0.02)
    delivered = time.monotonic() - t0
    lk.wait_for(lambda: pending() == 0, 60, "leere Warteschlange", interval=0.1)
    return accepted, delivered


def main():
    args = parse_args()
    lk.require_tools()
    harness = lk.use_build(args.build)
    counts = dict(item.split("=") for item in args.messages.split(","))
    variants = [v.split("=", 1) for v in args.variant]

    results = []
    with lk.Run(keep=args.keep) as run:
        sink = run.own(lk.Sink(run.base), lk.Sink.close)
        systems = []
        pw = run.own(lk.Postwerft(harness, sink.port), lk.Postwerft.close)
        pw.start()
        systems.append(("postwerft", pw.port, pw.queued))
        for name, path in variants:
            v = run.own(lk.Postwerft(harness, sink.port, service=os.path.abspath(path)), lk.Postwerft.close)
            v.start()
            systems.append((name, v.port, v.queued))
        for name, limit in (("postfix", None), ("postfix-3", 3)):
            pf = run.own(lk.Postfix(run.base, name, sink.port, concurrency=limit), lk.Postfix.stop)
            pf.start()
            systems.append((name, pf.port, pf.queue_files))
        lk.log(f"smtp-sink :{sink.port}; {lk.machine_note()}")

        for size_name in args.sizes.split(","):
            size = lk.SIZES[size_name]
            n = int(counts[size_name]) // (5 if args.quick else 1)
            n = max(n - n % args.clients, args.clients)
            row = {"size": size_name, "clients": args.clients, "messages": n, "load": lk.load_average(),
                   "systems": {}}
            runs = {name: [] for name, _, _ in systems}
            for _ in range(args.repeat):
                for name, port, pending in systems:
                    runs[name].append(end_to_end(port, sink, pending, n, args.clients, size))
            for name, measured in runs.items():
                accepted = statistics.median(m[0] for m in measured)
                delivered = statistics.median(m[1] for m in measured)
                row["systems"][name] = {"accepted_s": accepted, "delivered_s": delivered, "rate": n / delivered,
                                        "intake_rate": n / accepted}
                lk.log(f"{size_name} {name}: {n / delivered:.1f}/s Ende-zu-Ende "
                       f"(angenommen nach {accepted:.1f} s, zugestellt nach {delivered:.1f} s)")
            results.append(row)

    print(f"Delivery end to end, {lk.machine_note()} at the end\n")
    print("| Size | Messages | System | End-to-end msg/s | Intake msg/s | All accepted after | All delivered after "
          "| Load average at start |")
    print("|---|---|---|---|---|---|---|---|")
    for r in results:
        for name, s in r["systems"].items():
            print(f"| {r['size']} | {r['messages']} | {name} | {s['rate']:.1f} | {s['intake_rate']:.1f} "
                  f"| {s['accepted_s']:.1f} s | {s['delivered_s']:.1f} s | {r['load']} |")
    lk.write_json(args.json, {"machine": lk.machine_note(), "results": results,
                              "finished": time.strftime("%Y-%m-%d %H:%M:%S")})


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
