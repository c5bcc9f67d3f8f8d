#!/usr/bin/python3
"""Summary of an SDP file as GStreamer's SDP reader sees it, in the form the SDP tests print for
their own reader. Exit status 77 when GStreamer's bindings are missing."""
import ipaddress
import sys

try:
    import gi
    gi.require_version('Gst', '1.0')
    gi.require_version('GstSdp', '1.0')
    from gi.repository import Gst, GstSdp
except (ImportError, ValueError):
    sys.exit(77)

DIRECTIONS = ('sendrecv', 'recvonly', 'sendonly', 'inactive')
# Intended difference: our reader names static audio payloads that came without an rtpmap line.
AUDIO_DEFAULTS = {0: 'PCMU/8000', 4: 'G723/8000', 8: 'PCMA/8000', 18: 'G729/8000', 101: 'telephone-event/8000'}


def address(text):
    text = (text or '').split('/')[0]
    try:
        a = ipaddress.ip_address(text)
    except ValueError:
        return text
    if a.version == 6 and a.ipv4_mapped:
        a = a.ipv4_mapped
    return str(a)


def attributes(holder):
    return [(holder.get_attribute(i).key, holder.get_attribute(i).value or '') for i in range(holder.attributes_len())]


def direction(attrs):
    for key, value in attrs:
        if key.lower() in DIRECTIONS and not value:
            return key.lower()
    return None


def main(path):
    Gst.init(None)
    with open(path, 'rb') as f:
        text = f.read().decode('latin-1')
    result, msg = GstSdp.SDPMessage.new_from_text(text)
    if result != GstSdp.SDPResult.OK:
        print('error')
        return
    lines = []
    o = msg.get_origin()
    lines.append('origin %s %d %d %s' % (o.username, int(o.sess_id or 0), int(o.sess_version or 0), address(o.addr)))
    session_conn = address(msg.get_connection().address) if msg.get_connection().address else '0.0.0.0'
    session_dir = direction(attributes(msg))
    for i in range(msg.medias_len()):
        m = msg.get_media(i)
        formats = []
        for k in range(m.formats_len()):
            f = m.get_format(k)
            if f not in formats:
                formats.append(f)
        lines.append('media %s %d %s %s' % (m.get_media(), m.get_port(), m.get_proto(), ' '.join(formats)))
        conn = address(m.get_connection(0).address) if m.connections_len() else session_conn
        lines.append(' conn %s' % conn)
        attrs = attributes(m)
        rtpmaps = {}
        for key, value in attrs:
            if key == 'rtpmap' and ' ' in value:
                pt, name = value.split(' ', 1)
                rtpmaps.setdefault(pt, name.strip())
        for f in formats:
            name = rtpmaps.get(f)
            if name is None and m.get_media() == 'audio' and f.isdigit():
                name = AUDIO_DEFAULTS.get(int(f))
            if name is not None:
                lines.append(' rtpmap %s %s' % (f, name))
        lines.append(' dir %s' % (direction(attrs) or session_dir or 'none'))
    print('\n'.join(lines))


if __name__ == '__main__':
    main(sys.argv[1])
