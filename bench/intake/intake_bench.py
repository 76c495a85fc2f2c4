#!/usr/bin/python3
"""Load benchmark of the SMTP intake, with Postfix as the reference.

smtp-source sends 5 KB and 1 MB messages over 1, 10 and 50 parallel
sessions (a new connection per message, no AUTH) to Postwerft and, in the
same run and alternating scenario by scenario, to a private Postfix
instance. Both relay to the same smtp-sink and both have the message on
disk (fsync) before they answer 250.

Per scenario: messages per second accepted (smtp-source's wall time), the
service's peak RSS (VmHWM, reset before each scenario) and Postfix's peak
summed PSS over all its processes. Between scenarios both queues are
drained, so one scenario's deliveries do not slow the next one's intake.

    sudo /usr/bin/python3 bench/intake/intake_bench.py [--json FILE] [--quick]
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import loadkit as lk  # noqa: E402

DRAIN_TIMEOUT = 600


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(lk.ROOT, "build-bench"), help="build directory (bin/, tests/)")
    ap.add_argument("--clients", default="1,10,50", help="parallel sessions, comma-separated")
    ap.add_argument("--sizes", default="5KB,1MB", help="message sizes: " + ", ".join(lk.SIZES))
    ap.add_argument("--messages", default="5KB=2000,1MB=300",
                    help="messages per scenario and size (1 client: a third of it)")
    ap.add_argument("--repeat", type=int, default=3, help="runs per scenario; the median is reported")
    ap.add_argument("--quick", action="store_true", help="a fifth of the messages, one run (smoke test of the driver)")
    ap.add_argument("--json", help="also write the results to this file")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory (logs, queues)")
    args = ap.parse_args()
    if args.quick:
        args.repeat = 1
    return args


def drain(sink, target, pending, what):
    """Waits until the sink has `target` messages and the system's queue is empty."""
    lk.wait_for(lambda: sink.count() >= target and pending() == 0, DRAIN_TIMEOUT, f"{what}: Warteschlange leeren",
                interval=0.1)


def run_postwerft(pw, sink, n, clients, size):
    pid = pw.proc.pid
    accepted_before, sink_before = pw.accepted(), sink.count()
    lk.reset_peak_rss(pid)
    elapsed = lk.smtp_source(pw.port, n, clients, size)
    accepted = pw.accepted() - accepted_before
    if accepted != n:
        others = pw.env.query("SELECT status, error FROM maillog WHERE status NOT IN ('queued', 'sent')")
        raise RuntimeError(f"Postwerft: {accepted} von {n} Nachrichten im Mail-Log; sonst: {others}")
    drain(sink, sink_before + n, pw.queued, "Postwerft")
    if pw.dead():
        raise RuntimeError("Postwerft: Nachrichten in der Fehler-Warteschlange")
    return {"rate": n / elapsed, "seconds": elapsed, "peak_kb": lk.peak_rss_kb(pid)}


def run_postfix(pf, sink, n, clients, size):
    sink_before = sink.count()
    with lk.MemorySampler(pf.master) as mem:
        elapsed = lk.smtp_source(pf.port, n, clients, size)
        drain(sink, sink_before + n, pf.queue_files, "Postfix")
    return {"rate": n / elapsed, "seconds": elapsed, "peak_kb": mem.peak}


def median_of(runs):
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def main():
    args = parse_args()
    lk.require_tools()
    harness = lk.use_build(args.build)
    counts = dict(item.split("=") for item in args.messages.split(","))
    sizes = args.sizes.split(",")
    clients_list = [int(c) for c in args.clients.split(",")]

    results = []
    with lk.Run(keep=args.keep) as run:
        sink = run.own(lk.Sink(run.base), lk.Sink.close)
        pf = run.own(lk.Postfix(run.base, "postfix-intake", sink.port), lk.Postfix.stop)
        pf.start()
        pw = run.own(lk.Postwerft(harness, sink.port), lk.Postwerft.close)
        pw.start()
        idle_kb = lk.peak_rss_kb(pw.proc.pid)
        lk.log(f"Postwerft :{pw.port}, Postfix :{pf.port}, smtp-sink :{sink.port}; {lk.machine_note()}")

        for size_name in sizes:
            size = lk.SIZES[size_name]
            for clients in clients_list:
                n = int(counts[size_name])
                if clients == 1:
                    n //= 3
                if args.quick:
                    n //= 5
                n = max(n - n % clients, clients)
                runs = {"postwerft": [], "postfix": []}
                load = []
                for _ in range(args.repeat):
                    load.append(lk.load_average())
                    runs["postwerft"].append(run_postwerft(pw, sink, n, clients, size))
                    runs["postfix"].append(run_postfix(pf, sink, n, clients, size))
                row = {"size": size_name, "clients": clients, "messages": n, "load": load,
                       "postwerft": median_of(runs["postwerft"]), "postfix": median_of(runs["postfix"])}
                results.append(row)
                lk.log(f"{size_name} × {clients}: Postwerft {row['postwerft']['rate']:.1f}/s "
                       f"(RSS {row['postwerft']['peak_kb'] / 1024:.1f} MB), Postfix {row['postfix']['rate']:.1f}/s "
                       f"(PSS {row['postfix']['peak_kb'] / 1024:.1f} MB), Load {load[-1]}")

    print(f"Intake, {lk.machine_note()} at the end; Postwerft idle RSS {idle_kb / 1024:.1f} MB\n")
    print("| Size | Clients | Messages | Postwerft msg/s | Postfix msg/s | Postwerft/Postfix "
          "| Postwerft peak RSS | Postfix peak Σ PSS | Load average at start |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in results:
        a, b = r["postwerft"], r["postfix"]
        print(f"| {r['size']} | {r['clients']} | {r['messages']} | {a['rate']:.1f} | {b['rate']:.1f} "
              f"| {a['rate'] / b['rate']:.2f} | {a['peak_kb'] / 1024:.1f} MB | {b['peak_kb'] / 1024:.1f} MB "
              f"| {r['load'][0]} |")
    lk.write_json(args.json, {"machine": lk.machine_note(), "idle_rss_kb": idle_kb, "results": results,
                              "finished": time.strftime("%Y-%m-%d %H:%M:%S")})


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
