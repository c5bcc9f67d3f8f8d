#!/usr/bin/python3
"""An SRTP voice endpoint made of GStreamer's elements only (srtpenc, srtpdec, mu-law), for the call
tests against peers that no part of this project wrote.

usage: gst_srtp_peer.py PORT TO_PORT SEND_KEY_HEX RECV_KEY_HEX SUITE HZ WAV SECONDS

Sends a tone of HZ as SRTP-protected PCMU from 127.0.0.1 to 127.0.0.1:TO_PORT with SEND_KEY, and
records what arrives on 127.0.0.1:PORT, unprotected with RECV_KEY, into WAV. SUITE is 80 or 32 (the
authentication tag's bits). Prints "PLAYING" once both pipelines run; ends after SECONDS, or at
SIGINT, and finishes the WAV file.
"""
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def main():
    port, to_port, send_key, recv_key, suite, hz, wav, seconds = sys.argv[1:9]
    Gst.init(None)
    auth = "hmac-sha1-" + suite
    sender = Gst.parse_launch(
        f"audiotestsrc freq={hz} volume=0.3 samplesperbuffer=160 is-live=true ! "
        "audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay min-ptime=20000000 max-ptime=20000000 ! "
        f"srtpenc key={send_key} rtp-cipher=aes-128-icm rtp-auth={auth} "
        f"rtcp-cipher=aes-128-icm rtcp-auth={auth} ! udpsink host=127.0.0.1 port={to_port}")
    receiver = Gst.parse_launch(
        f"udpsrc address=127.0.0.1 port={port} caps=application/x-srtp,media=audio,clock-rate=8000,"
        "encoding-name=PCMU,payload=0 ! srtpdec name=dec ! rtpjitterbuffer latency=100 ! rtppcmudepay ! "
        "mulawdec ! audioconvert ! audio/x-raw,format=S16LE,channels=1 ! wavenc ! "
        f"filesink location={wav}")
    key = Gst.Buffer.new_wrapped(bytes.fromhex(recv_key))

    # The sender's SSRC is not known in advance: srtpdec asks for the key of each new one.
    def request_key(_dec, ssrc):
        caps = Gst.Caps.from_string(
            f"application/x-srtp,srtp-cipher=aes-128-icm,srtp-auth={auth},"
            f"srtcp-cipher=aes-128-icm,srtcp-auth={auth}")
        caps.set_value("srtp-key", key)
        return caps

    receiver.get_by_name("dec").connect("request-key", request_key)
    loop = GLib.MainLoop()

    def finish(*_):
        sender.set_state(Gst.State.NULL)
        receiver.send_event(Gst.Event.new_eos())
        return False

    def on_message(_bus, message):
        if message.type in (Gst.MessageType.EOS, Gst.MessageType.ERROR):
            if message.type == Gst.MessageType.ERROR:
                print("error", message.parse_error()[0].message, flush=True)
            loop.quit()

    bus = receiver.get_bus()
    bus.add_signal_watch()
    bus.connect("message", on_message)
    receiver.set_state(Gst.State.PLAYING)
    sender.set_state(Gst.State.PLAYING)
    print("PLAYING", flush=True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGINT, finish)
    GLib.timeout_add_seconds(int(seconds), finish)
    loop.run()
    receiver.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()
