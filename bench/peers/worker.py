"""One simulator in one process, driven by bench.py over stdin/stdout (one
JSON request per line, one JSON answer per line). The process's thread
settings are fixed at start, so each (simulator, threads) is its own worker.

Requests: {"op": "time", "case": …} runs the case once and answers its wall
time; the first request of a circuit kind ({"op": "warm"} asks for no more)
first runs that kind twice at a small size untimed (CUDA-Q compiles the kernel on its first call; the
difference of the two is reported as the first-call cost). {"op": "memory",
"case": …} answers the peak resident growth of one run. {"op": "state"}
answers the final state and {"op": "counts"} one run's counts by bit string,
qubit 0 first, and {"op": "expectation"} an "observe" case's value (for the
circuit tests)."""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import circuits  # noqa: E402

WARM_N = 6


def make_sim(name, threads):
    if name in ("vorn", "qpp-cpu", "density-matrix-cpu"):
        from sim_cudaq import CudaqSim
        return CudaqSim(name, threads)
    if name == "qsim":
        from sim_qsim import QsimSim
        return QsimSim(threads)
    if name == "qulacs":
        from sim_qulacs import QulacsSim
        return QulacsSim(threads)
    if name == "aer":
        from sim_aer import AerSim
        return AerSim(threads)
    raise ValueError(f"unknown simulator {name!r}")


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def proc_status(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


class Worker:
    def __init__(self, name, threads):
        self.sim = make_sim(name, threads)
        self.runners = {}
        self.first_call = {}

    def warm(self, case):
        kind = case["kind"] + ("+observe" if case.get("observe") else "+damping" if case.get("damping")
                               else "+noise" if case.get("noise") else "")
        if kind in self.first_call:
            return
        small = dict(case, n=min(case["n"], WARM_N))
        if "qubits" in small:
            small["qubits"] = [min(q, small["n"] - 1 - i) for i, q in enumerate(case["qubits"])]
        run = self.sim.runner(small)
        first = timed(run)
        second = timed(run)
        self.first_call[kind] = first - second

    def runner(self, case):
        k = circuits.key(case)
        if k not in self.runners:
            self.runners[k] = self.sim.runner(case)
        return self.runners[k]

    def handle(self, req):
        op = req["op"]
        if op == "info":
            return dict(self.sim.info(), first_call=self.first_call)
        if op == "warm":
            self.warm(req["case"])
            return {}
        if op == "time":
            self.warm(req["case"])
            return {"t": timed(self.runner(req["case"]))}
        if op == "memory":
            self.warm(req["case"])
            run = self.sim.runner(req["case"])
            before = proc_status("VmRSS")
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # restarts the peak (VmHWM) at the current size
            t = timed(run)
            return {"t": t, "before": before, "peak": proc_status("VmHWM")}
        if op == "counts":
            return {"counts": self.sim.counts(req["case"])}
        if op == "expectation":
            return {"value": self.sim.expectation(req["case"])}
        if op == "state":
            return {"state": [[a.real, a.imag] for a in self.sim.state(req["case"])]}
        raise ValueError(f"unknown request {op!r}")


def main():
    name, threads = sys.argv[1], int(sys.argv[2])
    # Answers go on the real stdout only; anything a library prints goes to stderr.
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    worker = Worker(name, threads)
    out.write(json.dumps({"ready": True}) + "\n")
    out.flush()
    for line in sys.stdin:
        try:
            answer = worker.handle(json.loads(line))
        except Exception as e:  # reported to the driver, which stops
            answer = {"error": f"{type(e).__name__}: {e}"}
        out.write(json.dumps(answer) + "\n")
        out.flush()


if __name__ == "__main__":
    main()
