#!/usr/bin/python3
"""An SRTP voice endpoint with ICE made of libnice's agent (RFC 5245 mode) and GStreamer's elements
(srtpenc, srtpdec, mu-law), for the call tests against peers that no part of this project wrote.

usage: nice_srtp_peer.py IP CONTROLLING SEND_KEY SUITE HZ WAV SECONDS

Gathers host candidates on IP for two components (RTP and RTCP) and prints them:
    LOCAL <ufrag> <pwd>
    CANDIDATE <candidate line without "a=candidate:">   (one a candidate)
    GATHERED
then reads the other side's on standard input in the same form, with its key in a line
"KEY <base64 key and salt>", ended by a line "END". CONTROLLING is 1 for the offering side's role,
0 for the answering side's. When the checks select a pair it prints "SELECTED <component> <local
ip:port> <remote ip:port>"; once the RTP component is ready it sends a tone of HZ as SRTP-protected
PCMU with SEND_KEY (key and salt in base64) and prints "PLAYING". What arrives is unprotected with
the other side's key and recorded into WAV. SUITE is 80 or 32 (the authentication tag's bits).
Ends SECONDS after PLAYING, or at SIGINT, and finishes the WAV file; a minute after SECONDS in any
case.
"""

import base64
import signal
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("Nice", "0.1")
from gi.repository import GLib, Gst, Nice  # noqa: E402


# The agent's signals come on its own threads as well as the main loop's: print() writes each word
# apart, and two lines said at once came out woven into each other ("SELECTED 1SELECTED 198...").
said = threading.Lock()


def say(*words):
    line = " ".join(str(word) for word in words) + "\n"
    with said:
        sys.stdout.write(line)
        sys.stdout.flush()


def main():
    ip, controlling, send_key, suite, hz, wav, seconds = sys.argv[1:8]
    send_key = base64.b64decode(send_key).hex()
    Gst.init(None)
    auth = "hmac-sha1-" + suite
    loop = GLib.MainLoop()
    agent = Nice.Agent.new(GLib.MainContext.default(), Nice.Compatibility.RFC5245)
    agent.set_property("controlling-mode", controlling == "1")
    agent.set_property("ice-tcp", False)
    if agent.find_property("upnp"):
        agent.set_property("upnp", False)
    address = Nice.Address()
    address.set_from_string(ip)
    agent.add_local_address(address)
    stream = agent.add_stream(2)

    def selected(_agent, _stream, component, local, remote):
        say("SELECTED", component, f"{local.addr.dup_string()}:{local.addr.get_port()}",
            f"{remote.addr.dup_string()}:{remote.addr.get_port()}")

    agent.connect("new-selected-pair-full", selected)

    sender = Gst.parse_launch(
        f"audiotestsrc freq={hz} volume=0.3 samplesperbuffer=160 is-live=true ! "
        "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay min-ptime=20000000 max-ptime=20000000 ! "
        f"srtpenc key={send_key} rtp-cipher=aes-128-icm rtp-auth={auth} "
        f"rtcp-cipher=aes-128-icm rtcp-auth={auth} ! nicesink name=out")
    receiver = Gst.parse_launch(
        "nicesrc name=in ! application/x-srtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0 ! "
        "srtpdec name=dec ! rtpjitterbuffer latency=100 ! rtppcmudepay ! mulawdec ! audioconvert ! "
        f"audio/x-raw,format=S16LE,channels=1 ! wavenc ! filesink location={wav}")
    # What arrives for RTCP is read and dropped: the checks of that component still need an agent
    # that answers them, which the receiving element's agent is.
    rtcp = Gst.parse_launch("nicesrc name=in ! fakesink sync=false async=false")
    for pipeline, name in ((sender, "out"), (receiver, "in"), (rtcp, "in")):
        element = pipeline.get_by_name(name)
        element.set_property("agent", agent)
        element.set_property("stream", stream)
        element.set_property("component", 2 if pipeline is rtcp else 1)
    keys = []

    # The sender's SSRC is not known in advance: srtpdec asks for the key of each new one.
    def request_key(_dec, _ssrc):
        caps = Gst.Caps.from_string(
            f"application/x-srtp,srtp-cipher=aes-128-icm,srtp-auth={auth},"
            f"srtcp-cipher=aes-128-icm,srtcp-auth={auth}")
        caps.set_value("srtp-key", keys[0])
        return caps

    receiver.get_by_name("dec").connect("request-key", request_key)

    started = []

    def start_media():
        if started:
            return
        started.append(True)
        sender.set_state(Gst.State.PLAYING)
        say("PLAYING")
        GLib.timeout_add_seconds(int(seconds), finish)

    def state_changed(_agent, _stream, component, state):
        say("STATE", component, Nice.ComponentState(state).value_nick)
        if component == 1 and state == Nice.ComponentState.READY:
            start_media()
        if state == Nice.ComponentState.FAILED:
            say("ICE_FAILED", component)

    agent.connect("component-state-changed", state_changed)

    def finish(*_):
        sender.set_state(Gst.State.NULL)
        rtcp.set_state(Gst.State.NULL)
        receiver.send_event(Gst.Event.new_eos())
        return False

    def on_message(_bus, message):
        if message.type in (Gst.MessageType.EOS, Gst.MessageType.ERROR):
            if message.type == Gst.MessageType.ERROR:
                say("error", message.parse_error()[0].message)
            loop.quit()

    bus = receiver.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)

    # The other side's credentials and candidates, read off the main loop's thread.
    def take_remote(lines):
        ufrag, pwd = lines[0].split()[1:3]
        agent.set_remote_credentials(stream, ufrag, pwd)
        per_component = {1: [], 2: []}
        for line in lines[1:]:
            if line.startswith("KEY "):
                keys.append(Gst.Buffer.new_wrapped(base64.b64decode(line.split()[1])))
                continue
            candidate = agent.parse_remote_candidate_sdp(stream, "a=candidate:" + line.split(" ", 1)[1])
            if candidate is None:
                say("BAD_CANDIDATE", line)
                continue
            # The component as written: the parsed candidate's field is not always readable here.
            per_component.setdefault(int(line.split()[2]), []).append(candidate)
        for component, candidates in per_component.items():
            if candidates:
                agent.set_remote_candidates(stream, component, candidates)
        say("REMOTE_TAKEN")
        return False

    def read_remote():
        lines = []
        for line in sys.stdin:
            line = line.strip()
            if line == "END":
                break
            if line:
                lines.append(line)
        if lines:
            GLib.idle_add(take_remote, lines)

    def gathered(_agent, _stream):
        ok, ufrag, pwd = agent.get_local_credentials(stream)
        say("LOCAL", ufrag, pwd)
        for component in (1, 2):
            for candidate in agent.get_local_candidates(stream, component):
                say("CANDIDATE", agent.generate_local_candidate_sdp(candidate).split("candidate:", 1)[1])
        say("GATHERED")
        threading.Thread(target=read_remote, daemon=True).start()

    agent.connect("candidate-gathering-done", gathered)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, finish)
    # Bounded even when the other side never answers.
    GLib.timeout_add_seconds(int(seconds) + 60, lambda: loop.quit() or False)
    agent.gather_candidates(stream)
    # The agent reads its sockets, the checks included, only for a component that has a receiver.
    for pipeline in (receiver, rtcp):
        pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    receiver.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()
