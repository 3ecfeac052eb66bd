# SPDX-License-Identifier: MIT
"""Load on netlog-collector over loopback, for docs/performance.md.

Runs the collector (pinned with taskset to the cores given) and measures:
  hosts     HOSTS connections at once, each posting a batch every 100 ms on
            its kept-alive connection for SECONDS: answered, and how fast
  half      64 connections that send half a request and stop, then one
            real post: how long that post waits
  rate      8 connections posting batches of 300 records back to back for
            SECONDS: records per second
and the collector's resident size and threads after each.

    bench/collector_load.py BUILD/tools/netlog-collector/netlog-collector \
        [--cores 0,1] [--hosts 200] [--seconds 10]

Every loop is bounded in count and time; it talks to 127.0.0.1 only.
"""

import argparse
import asyncio
import os
import re
import signal
import statistics
import subprocess
import sys
import time

RECORD = ('{"content":"load %d","func":"f","happentime":"[20260504 10:15:30:250]",'
          '"level":40,"module":"bench"}')


def batch(first, count):
    return ("[" + ",".join(RECORD % (first + i) for i in range(count)) + "]").encode()


def request(stream, first, count, host):
    body = batch(first, count)
    head = ("POST /api/unloadlog HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            "Content-Type: application/json\r\n"
            f"X-NetLog-Stream: {stream}\r\nX-NetLog-Sequence: {first}-{first + count - 1}\r\n"
            f"X-NetLog-Host: {host}\r\nContent-Length: {len(body)}\r\n\r\n")
    return head.encode() + body


async def answer(reader):
    """The status of one answer, its body read."""
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    match = re.search(rb"Content-Length: (\d+)", head, re.IGNORECASE)
    if match:
        await reader.readexactly(int(match.group(1)))
    return status


async def host(port, index, seconds, latencies, failures):
    stream = "%032x" % (index + 1)
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    first = 1
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        started = time.monotonic()
        writer.write(request(stream, first, 10, f"host-{index}"))
        try:
            status = await asyncio.wait_for(answer(reader), 10)
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError):
            failures.append(index)
            break
        latencies.append(time.monotonic() - started)
        if status != 200:
            failures.append(index)
        first += 10
        await asyncio.sleep(max(0.0, 0.1 - (time.monotonic() - started)))
    writer.close()


async def hosts_phase(port, count, seconds):
    latencies, failures = [], []
    await asyncio.gather(*(host(port, i, seconds, latencies, failures) for i in range(count)))
    return latencies, failures


async def half_phase(port):
    whole = request("f" * 32, 1, 10, "half")
    halves = []
    for i in range(64):
        _, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(whole[: 20 if i % 2 == 0 else len(whole) - 10])
        await writer.drain()
        halves.append(writer)
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    started = time.monotonic()
    writer.write(request("e" * 32, 1, 10, "real"))
    status = await asyncio.wait_for(answer(reader), 30)
    waited = time.monotonic() - started
    for half in halves + [writer]:
        half.close()
    return status, waited


async def rate_phase(port, seconds):
    records = 0

    async def poster(index):
        nonlocal records
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        stream = "%032x" % (0xabc000 + index)
        first = 1
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            writer.write(request(stream, first, 300, "rate"))
            if await asyncio.wait_for(answer(reader), 30) == 200:
                records += 300
            first += 300
        writer.close()

    started = time.monotonic()
    await asyncio.gather(*(poster(i) for i in range(8)))
    return records / (time.monotonic() - started)


def process_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return f"resident {fields['VmRSS']}, peak {fields['VmHWM']}, threads {fields['Threads']}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("collector")
    parser.add_argument("--cores", default="0,1")
    parser.add_argument("--hosts", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=10)
    args = parser.parse_args()
    args.seconds = min(args.seconds, 60)
    args.hosts = min(args.hosts, 1000)

    collector = subprocess.Popen(
        ["taskset", "-c", args.cores, args.collector, "--port", "0", "--quiet"],
        stdout=subprocess.PIPE, text=True)
    try:
        line = collector.stdout.readline()
        port = int(re.search(r":(\d+)$", line.strip()).group(1))
        print(f"collector pid {collector.pid} on cores {args.cores}, port {port}")
        print(f"idle: {process_status(collector.pid)}")

        latencies, failures = asyncio.run(hosts_phase(port, args.hosts, args.seconds))
        latencies.sort()
        print(f"hosts: {args.hosts} hosts, a batch of 10 every 100 ms for {args.seconds:g} s: "
              f"{len(latencies)} posts answered, {len(failures)} failed; answer in "
              f"median {statistics.median(latencies) * 1000:.2f} ms, 99th percentile "
              f"{latencies[int(len(latencies) * 0.99)] * 1000:.2f} ms, "
              f"most {latencies[-1] * 1000:.2f} ms")
        print(f"  {process_status(collector.pid)}")

        status, waited = asyncio.run(half_phase(port))
        print(f"half: 64 half-sent requests open, a real post answered {status} "
              f"in {waited * 1000:.2f} ms")

        rate = asyncio.run(rate_phase(port, args.seconds))
        print(f"rate: 8 connections, batches of 300: {rate:,.0f} records/s")
        print(f"  {process_status(collector.pid)}")
    finally:
        collector.send_signal(signal.SIGTERM)
        try:
            collector.wait(10)
        except subprocess.TimeoutExpired:
            collector.kill()
    return 0


if __name__ == "__main__":
    sys.exit(main())
