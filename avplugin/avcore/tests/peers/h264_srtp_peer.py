#!/usr/bin/python3
"""An SRTP video endpoint made of GStreamer's H.264 elements (x264enc or openh264enc with
rtph264pay; rtph264depay with avdec_h264 or openh264dec; srtpenc, srtpdec), with or without
libnice's agent (RFC 5245 mode) for ICE, for the video call tests against peers that no part of
this project wrote.

usage: h264_srtp_peer.py [options] IP

The peer lives on IP. Its audio section only answers ICE checks; its video section sends the test
pattern and decodes what arrives. What it says on standard output, one line each:
    LOCAL <ufrag> <pwd>                   (ICE: both streams share the credentials)
    CANDIDATE <audio|video> <candidate line without "a=candidate:">
    GATHERED                              (ICE: after the candidates; without ICE: once it listens)
    SELECTED <media> <component> <local ip:port> <remote ip:port>
    PLAYING                               (it sends from here on)
    DECODED <frames> <width>x<height>     (at the end: the pictures decoded and the largest size)
What it reads on standard input, up to a line "END":
    LOCAL <ufrag> <pwd>                   (ICE: the other side's credentials)
    CANDIDATE <audio|video> <candidate line>
    REMOTE <ip> <port>                    (without ICE: where the other side's video listens)
    KEY <base64 key and salt>             (the other side's video key)
and after "END", one line:
    FINISH                                (the other side has seen enough; or the input ends)
It sends once the video's RTP component is connected (ICE: a pair is selected) or once it has read
the other side (without ICE), until it was told to finish and has decoded --pictures pictures; then
it finishes, or at SIGINT, and two minutes later in any case.
"""

import argparse
import base64
import signal
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("Nice", "0.1")
from gi.repository import GLib, Gst, Nice  # noqa: E402

ENCODERS = {
    "x264enc": "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! "
               "video/x-h264,profile=constrained-baseline",
    "openh264enc": "openh264enc complexity=low gop-size=30 ! video/x-h264,profile=constrained-baseline",
}


def say(*words):
    print(*words, flush=True)


def options():
    parser = argparse.ArgumentParser()
    parser.add_argument("ip")
    parser.add_argument("--ice", choices=("none", "controlling", "controlled"), default="none")
    parser.add_argument("--port", type=int, default=47300, help="without ICE: the video's RTP port")
    parser.add_argument("--key", required=True, help="its own video key and salt, base64")
    parser.add_argument("--suite", choices=("80", "32"), default="80")
    parser.add_argument("--pt", type=int, default=96)
    parser.add_argument("--encoder", choices=sorted(ENCODERS), default="x264enc")
    parser.add_argument("--decoder", choices=("avdec_h264", "openh264dec"), default="avdec_h264")
    parser.add_argument("--size", default="352x288", help="what it sends, WIDTHxHEIGHT")
    parser.add_argument("--fps", type=int, default=15)
    parser.add_argument("--pictures", type=int, default=30)
    return parser.parse_args()


class Peer:
    def __init__(self, args):
        self.args = args
        self.auth = "hmac-sha1-" + args.suite
        self.loop = GLib.MainLoop()
        self.keys = []
        self.keyed = threading.Event()
        self.frames = 0
        self.largest = (0, 0)
        self.started = False
        self.finished = False
        # Told to finish, and --pictures decoded: it finishes when both hold. A peer that ended on
        # its own clock ended while a loaded machine's other side was still starting, or had sent
        # too few pictures to tell a stream.
        self.told = False
        self.enough = False
        self.agent = None
        self.streams = {}
        ice = args.ice != "none"
        width, height = args.size.split("x")
        send_key = base64.b64decode(args.key).hex()
        sink = "nicesink name=out" if ice else "udpsink name=out sync=false"
        self.sender = Gst.parse_launch(
            f"videotestsrc is-live=true pattern=smpte ! "
            f"video/x-raw,format=I420,width={width},height={height},framerate={args.fps}/1 ! "
            f"{ENCODERS[args.encoder]} ! rtph264pay pt={args.pt} config-interval=1 mtu=1200 ! "
            f"srtpenc key={send_key} rtp-cipher=aes-128-icm rtp-auth={self.auth} "
            f"rtcp-cipher=aes-128-icm rtcp-auth={self.auth} ! {sink}")
        source = ("nicesrc name=in" if ice else
                  f"udpsrc name=in address={args.ip} port={args.port} buffer-size=4194304")
        self.receiver = Gst.parse_launch(
            f"{source} ! application/x-srtp,media=video,clock-rate=90000,encoding-name=H264,"
            f"payload={args.pt} ! srtpdec name=dec ! rtpjitterbuffer latency=200 ! rtph264depay ! "
            f"h264parse ! {args.decoder} ! fakesink name=frames sync=false signal-handoffs=true")
        # What arrives for RTCP, and the audio, are read and dropped: with ICE their checks still
        # need an agent that answers them, which a receiving element's agent is.
        self.dropped = []
        self.receiver.get_by_name("dec").connect("request-key", self.request_key)
        self.receiver.get_by_name("frames").connect("handoff", self.count)
        if ice:
            self.make_agent()
        else:
            self.dropped.append(Gst.parse_launch(
                f"udpsrc address={args.ip} port={args.port + 1} ! fakesink sync=false async=false"))

    # The sender's SSRC is not known in advance: srtpdec asks for the key of each new one. Media may
    # come before the other side's key does (an answering side sends at once): the socket holds
    # them meanwhile.
    def request_key(self, _dec, _ssrc):
        if not self.keyed.wait(30):
            return None
        caps = Gst.Caps.from_string(
            f"application/x-srtp,srtp-cipher=aes-128-icm,srtp-auth={self.auth},"
            f"srtcp-cipher=aes-128-icm,srtcp-auth={self.auth}")
        caps.set_value("srtp-key", self.keys[0])
        return caps

    def count(self, _sink, _buffer, pad):
        self.frames += 1
        if self.frames == self.args.pictures:
            GLib.idle_add(self.pictures_decoded)
        structure = pad.get_current_caps().get_structure(0)
        size = (structure.get_value("width"), structure.get_value("height"))
        if size[0] * size[1] > self.largest[0] * self.largest[1]:
            self.largest = size

    def make_agent(self):
        agent = Nice.Agent.new(GLib.MainContext.default(), Nice.Compatibility.RFC5245)
        agent.set_property("controlling-mode", self.args.ice == "controlling")
        agent.set_property("ice-tcp", False)
        if agent.find_property("upnp"):
            agent.set_property("upnp", False)
        address = Nice.Address()
        address.set_from_string(self.args.ip)
        agent.add_local_address(address)
        self.agent = agent
        for media in ("audio", "video"):
            self.streams[media] = agent.add_stream(2)
            # One pair of credentials for the whole description, as the session's attributes give it.
            agent.set_local_credentials(self.streams[media], "kvpeer", "kvpeerpassword0123456789")
        self.gathering = set(self.streams.values())
        names = {stream: media for media, stream in self.streams.items()}

        def selected(_agent, stream, component, local, remote):
            say("SELECTED", names[stream], component, f"{local.addr.dup_string()}:{local.addr.get_port()}",
                f"{remote.addr.dup_string()}:{remote.addr.get_port()}")

        def state_changed(_agent, stream, component, state):
            say("STATE", names[stream], component, Nice.ComponentState(state).value_nick)
            # Media may flow once a pair is selected, as a browser's agent sends them: "ready" waits
            # for every check still in progress, and on a loaded machine it did not come within the
            # test's wait.
            if stream == self.streams["video"] and component == 1 and state in (
                    Nice.ComponentState.CONNECTED, Nice.ComponentState.READY):
                self.start()

        agent.connect("new-selected-pair-full", selected)
        agent.connect("component-state-changed", state_changed)
        agent.connect("candidate-gathering-done", self.gathered)
        self.bind(self.sender, "out", "video", 1)
        self.bind(self.receiver, "in", "video", 1)
        for media, component in (("audio", 1), ("audio", 2), ("video", 2)):
            pipeline = Gst.parse_launch("nicesrc name=in ! fakesink sync=false async=false")
            self.bind(pipeline, "in", media, component)
            self.dropped.append(pipeline)

    def bind(self, pipeline, name, media, component):
        element = pipeline.get_by_name(name)
        element.set_property("agent", self.agent)
        element.set_property("stream", self.streams[media])
        element.set_property("component", component)

    def gathered(self, _agent, stream):
        self.gathering.discard(stream)
        if self.gathering:
            return
        ok, ufrag, pwd = self.agent.get_local_credentials(self.streams["audio"])
        say("LOCAL", ufrag, pwd)
        for media, stream_id in self.streams.items():
            for component in (1, 2):
                for candidate in self.agent.get_local_candidates(stream_id, component):
                    line = self.agent.generate_local_candidate_sdp(candidate).split("candidate:", 1)[1]
                    say("CANDIDATE", media, line)
        say("GATHERED")
        threading.Thread(target=self.read_remote, daemon=True).start()

    def start(self):
        if self.started:
            return
        self.started = True
        self.sender.set_state(Gst.State.PLAYING)
        say("PLAYING")
        # The other side may start later than this one (its ICE ends when its agent says so) and
        # tells when it has seen enough: until then this one sends, for a minute at most.
        GLib.timeout_add_seconds(60, self.finish)

    def pictures_decoded(self):
        self.enough = True
        return self.finish_when_due()

    def told_to_finish(self):
        self.told = True
        return self.finish_when_due()

    def finish_when_due(self):
        if self.told and self.enough:
            self.finish()
        return False

    def finish(self, *_):
        if self.finished:
            return False
        self.finished = True
        self.sender.set_state(Gst.State.NULL)
        for pipeline in self.dropped:
            pipeline.set_state(Gst.State.NULL)
        self.receiver.send_event(Gst.Event.new_eos())
        # A decoder that never saw a picture may hold the end back: the loop ends anyway.
        GLib.timeout_add_seconds(3, lambda: self.loop.quit() or False)
        return False

    def take_remote(self, lines):
        per_component = {}
        for line in lines:
            words = line.split()
            if words[0] == "KEY":
                continue
            elif words[0] == "REMOTE":
                out = self.sender.get_by_name("out")
                out.set_property("host", words[1])
                out.set_property("port", int(words[2]))
            elif words[0] == "LOCAL":
                for stream in self.streams.values():
                    self.agent.set_remote_credentials(stream, words[1], words[2])
            elif words[0] == "CANDIDATE":
                stream = self.streams[words[1]]
                text = line.split(" ", 2)[2]
                candidate = self.agent.parse_remote_candidate_sdp(stream, "a=candidate:" + text)
                if candidate is None:
                    say("BAD_CANDIDATE", line)
                    continue
                # The component as written: the parsed candidate's field is not always readable here.
                per_component.setdefault((stream, int(text.split()[1])), []).append(candidate)
        for (stream, component), candidates in per_component.items():
            self.agent.set_remote_candidates(stream, component, candidates)
        say("REMOTE_TAKEN")
        if self.agent is None:
            self.start()
        return False

    def read_remote(self):
        lines = []
        for line in sys.stdin:
            line = line.strip()
            if line == "END":
                break
            if line.startswith("KEY "):
                self.keys.append(Gst.Buffer.new_wrapped(base64.b64decode(line.split()[1])))
                self.keyed.set()
            elif line:
                lines.append(line)
        GLib.idle_add(self.take_remote, lines)
        for line in sys.stdin:
            if line.strip() == "FINISH":
                break
        GLib.idle_add(self.told_to_finish)

    def on_message(self, _bus, message):
        if message.type in (Gst.MessageType.EOS, Gst.MessageType.ERROR):
            if message.type == Gst.MessageType.ERROR:
                say("error", message.parse_error()[0].message)
            self.loop.quit()

    def run(self):
        bus = self.receiver.get_bus()
        bus.add_signal_watch()
        bus.connect("message", self.on_message)
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, self.finish)
        # Bounded even when the other side never answers.
        GLib.timeout_add_seconds(120, lambda: self.loop.quit() or False)
        # The agent reads its sockets, the checks included, only for a component that has a receiver.
        for pipeline in [self.receiver] + self.dropped:
            pipeline.set_state(Gst.State.PLAYING)
        if self.agent:
            for stream in self.streams.values():
                self.agent.gather_candidates(stream)
        else:
            say("GATHERED")
            threading.Thread(target=self.read_remote, daemon=True).start()
        self.loop.run()
        self.receiver.set_state(Gst.State.NULL)
        say("DECODED", self.frames, f"{self.largest[0]}x{self.largest[1]}")


def main():
    Gst.init(None)
    Peer(options()).run()


if __name__ == "__main__":
    main()
