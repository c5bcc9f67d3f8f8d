"""An independent ICE agent for the interop tests, talking to the test over its standard streams.

usage: aioice_ice_peer.py controlling|controlled ADDRESS
Prints "ufrag pwd", one "cand <sdp>" line per candidate and "end"; then reads "ufrag pwd", candidate
lines and "end"; prints "connected" or "failed".
"""
import asyncio
import sys

import aioice
import aioice.ice as ice

# aioice takes every interface address; the test confines it to one loopback address.
ice.get_host_addresses = lambda use_ipv4, use_ipv6: [sys.argv[2]]


async def main():
    connection = aioice.Connection(ice_controlling=sys.argv[1] == "controlling", components=2, use_ipv6=False)
    await connection.gather_candidates()
    print(connection.local_username, connection.local_password, flush=True)
    for candidate in connection.local_candidates:
        print("cand", candidate.to_sdp(), flush=True)
    print("end", flush=True)
    ufrag, pwd = sys.stdin.readline().split()
    connection.remote_username = ufrag
    connection.remote_password = pwd
    while True:
        line = sys.stdin.readline().strip()
        if line == "end" or not line:
            break
        await connection.add_remote_candidate(ice.Candidate.from_sdp(line))
    await connection.add_remote_candidate(None)
    try:
        await asyncio.wait_for(connection.connect(), 10)
        print("connected", flush=True)
        # Stay a little so the peer's final checks are answered.
        await asyncio.sleep(1.0)
    except Exception as error:  # noqa: BLE001 - any failure is reported to the test
        print("failed", error, flush=True)
    await connection.close()


asyncio.run(main())
