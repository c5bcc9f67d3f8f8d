/*
 * These tests drive the ring of audio samples through its public calls and compare what is read
 * back with hand-computed values. Positions are running sample numbers, while slice sizes are
 * bytes, so 80 samples of 16 bits are passed as 160. The ring holds 8192 bytes, that is 8192
 * samples of one byte or 4096 of two, and many cases sit at the edges of that window. The last
 * test takes its tones from the sox program and is skipped where sox is not installed.
 */
#include "Oracle.h"
#include "ZTAudioSamples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {
// A store as a leg sets it up: level period 400, the given width, silence everywhere.
struct Store {
    ZBAudioSamples s;
    // The struct is cleared as raw memory, so the fields must be set after the memset. Writing
    // 8192 / bytes zeros fills the ring exactly once at either width.
    explicit Store(unsigned bytes) {
        std::memset(&s, 0, sizeof s);
        s.levelPeriod = 400;
        s.bytesPerSample = uint16_t(bytes);
        s.putZeros(8192 / bytes);
    }
    // The buffer starts as 0x5555, so a sample that the read failed to write shows up as neither
    // silence nor data. The false asks for a plain read, not a mix, and 100 is full volume.
    std::vector<int16_t> read16(unsigned position, unsigned count, ZBAudioSamples::readInfo& info) {
        std::vector<int16_t> out(count, 0x5555);
        s.readSlice(position, count, reinterpret_cast<unsigned char*>(out.data()), count * 2, false, 100,
                    info);
        return out;
    }
};

std::vector<int16_t> ramp(unsigned n, int base) {
    std::vector<int16_t> v(n);
    for (unsigned i = 0; i < n; ++i) v[i] = int16_t(base + int(i));
    return v;
}
unsigned char const* bytes(std::vector<int16_t> const& v) {
    return reinterpret_cast<unsigned char const*>(v.data());
}
}  // namespace

TEST(AudioSamples, FreshStoreAndZeros) {
    Store st(1);
    std::vector<unsigned char> out(300, 7);
    ZBAudioSamples::readInfo info;
    // Moved by hand, so that positions 700 to 999 count as stored and the read returns the
    // constructor's silence. For unsigned 8-bit samples silence is 128, not 0.
    st.s.endPosition = 1000;
    st.s.readSlice(1000 - 300, 300, out.data(), out.size(), false, 100, info);
    EXPECT_EQ(info.samplesRead, 300u);
    for (unsigned char c : out) EXPECT_EQ(c, 128);
    // One more than the ring holds: the count is capped at 8192, and a full turn brings the write
    // index back to 0.
    EXPECT_EQ(st.s.putZeros(8193), 8192u);
    EXPECT_EQ(st.s.writeIndex, 0);
}

TEST(AudioSamples, PutSliceAppendsGapsAndLateSlices) {
    Store st(2);
    ZBAudioSamples& s = st.s;
    auto a = ramp(80, 1000);
    EXPECT_EQ(s.putSlice(0, bytes(a), 160), 160u);
    EXPECT_EQ(s.endPosition, 80u);
    Store eight(1);
    std::vector<unsigned char> b8(160, 200);
    // With one byte per sample the same 160 bytes move the end by 160, not by 80.
    eight.s.putSlice(0, b8.data(), 160);
    EXPECT_EQ(eight.s.endPosition, 160u);

    // 100 samples ahead: silence first, then the slice.
    auto b = ramp(80, 5000);
    EXPECT_EQ(s.putSlice(180, bytes(b), 160), 160u);
    EXPECT_EQ(s.endPosition, 260u);
    ZBAudioSamples::readInfo info;
    auto got = st.read16(0, 260, info);
    EXPECT_EQ(info.samplesRead, 260u);
    for (unsigned i = 0; i < 80; ++i) EXPECT_EQ(got[i], 1000 + int(i));
    for (unsigned i = 80; i < 180; ++i) EXPECT_EQ(got[i], 0) << i;
    for (unsigned i = 180; i < 260; ++i) EXPECT_EQ(got[i], 5000 + int(i - 180));

    // 50 samples late and 160 long: 50 overwritten, 110 appended.
    auto c = ramp(160, -3000);
    EXPECT_EQ(s.putSlice(210, bytes(c), 320), 320u);
    EXPECT_EQ(s.endPosition, 370u);
    // Positions 200 to 209 still hold the earlier slice from its 21st sample on, hence 5020 and
    // up.
    got = st.read16(200, 170, info);
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(got[i], 5000 + 20 + int(i));
    for (unsigned i = 10; i < 170; ++i) EXPECT_EQ(got[i], -3000 + int(i - 10));

    // Older than the window plus its own length: ignored.
    EXPECT_EQ(s.putSlice(370 - 4096 - 81, bytes(c), 160), 0u);
    EXPECT_EQ(s.endPosition, 370u);
    // Partly older than the window: only the part inside is stored.
    auto d = ramp(80, 20000);
    // 30 of the 80 samples lie before the window. The other 50 are stored, which is 100 bytes,
    // beginning with the value 20030.
    EXPECT_EQ(s.putSlice(370 - 4096 - 30, bytes(d), 160), 100u);
    got = st.read16(370 - 4096, 50, info);
    for (unsigned i = 0; i < 50; ++i) EXPECT_EQ(got[i], 20030 + int(i));
    // Far away in either direction restarts the ring.
    EXPECT_EQ(s.putSlice(370 + 0x50000, bytes(a), 160), 160u);
    EXPECT_EQ(s.endPosition, 370u + 0x50000 + 80);
    // The read begins one sample before the new slice, to show that silence and not old audio lies
    // there after the restart.
    got = st.read16(s.endPosition - 81, 81, info);
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[80], 1079);
}

TEST(AudioSamples, ReadSliceEdgesAndMixing) {
    Store st(2);
    ZBAudioSamples& s = st.s;
    std::vector<int16_t> all(4096);
    for (unsigned i = 0; i < 4096; ++i) all[i] = int16_t(i + 1);
    // Position i holds the value i + 1, so a read value tells where it came from. 64 slices of 64
    // samples fill the ring exactly.
    for (unsigned i = 0; i < 4096; i += 64) s.putSlice(i, bytes(all) + 2 * i, 128);
    unsigned e = s.endPosition;
    ASSERT_EQ(e, 4096u);
    ZBAudioSamples::readInfo info;
    auto got = st.read16(e - 10, 100, info);
    EXPECT_EQ(info.samplesRead, 10u);
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(got[i], int(4087 + i));
    for (unsigned i = 10; i < 100; ++i) EXPECT_EQ(got[i], 0);
    // Starts 30 samples before the oldest one: those 30 come back as silence and are not counted,
    // which leaves 70 of 100.
    got = st.read16(e - 4096 - 30, 100, info);
    EXPECT_EQ(info.samplesRead, 70u);
    for (unsigned i = 0; i < 30; ++i) EXPECT_EQ(got[i], 0);
    for (unsigned i = 30; i < 100; ++i) EXPECT_EQ(got[i], int(i - 30 + 1));
    got = st.read16(e, 20, info);
    EXPECT_EQ(info.samplesRead, 0u);
    EXPECT_EQ(got[0], 0);

    std::vector<int16_t> loud(2, 20000);
    s.putSlice(e, bytes(loud), 4);
    std::vector<int16_t> out(2, 20000);
    out[1] = -100;
    // Mixing adds to what the buffer holds: 20000 + 20000 is clamped to 32767, and 20000 - 100
    // gives 19900. The expected result of 1 matches the one clamped sample.
    unsigned n = s.readSlice(e, 2, reinterpret_cast<unsigned char*>(out.data()), 4, true, 100, info);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], 19900);
    EXPECT_EQ(n, 1u);
    // Energy is summed over the high bytes of the mixed samples: 32767 / 256 is 127 and 19900 /
    // 256 is 77.
    EXPECT_EQ(info.energy, unsigned(127 * 127 + 77 * 77));
    // Volume scales, and a mixed read leaves samples outside the store alone.
    std::vector<int16_t> keep(4, 11);
    // Only position e + 1 is stored, so one sample gets half of 20000 added and the rest keep
    // their 11.
    s.readSlice(e + 1, 4, reinterpret_cast<unsigned char*>(keep.data()), 8, true, 50, info);
    EXPECT_EQ(keep[0], 11 + 10000);
    EXPECT_EQ(keep[1], 11);
}

// The tone detector must answer 0, not compute, for 8-bit stores, for a count as large as the
// ring, and for an odd write index in a 16-bit store.
TEST(AudioSamples, GoertzelGuards) {
    Store eight(1);
    EXPECT_EQ(eight.s.calcGoertzel(100, 400), 0u);
    Store st(2);
    auto a = ramp(100, 1000);
    st.s.putSlice(0, bytes(a), 200);
    EXPECT_EQ(st.s.calcGoertzel(4096, 400), 0u);
    st.s.writeIndex |= 1;
    EXPECT_EQ(st.s.calcGoertzel(100, 400), 0u);
}

TEST(AudioSamples, GoertzelTellsDTMFFromSoxTones) {
    if (!oracle::have("sox")) GTEST_SKIP() << "sox is not installed";
    int const low[] = {697, 770, 852, 941};
    int const high[] = {1209, 1336, 1477, 1633};
    // Fixed point with 8 fraction bits: 697 Hz gives 437. All the frequencies used are below 2000
    // Hz, where the cosine is positive, so the unsigned result is valid.
    auto coefficient = [](int f) { return unsigned(std::lround(2 * std::cos(2 * M_PI * f / 8000.0) * 256)); };
    auto powers = [&](std::string const& raw) {
        Store st(2);
        // 0.2 seconds at 8000 Hz are 3200 bytes. The cap of 8000 keeps a longer recording within
        // the ring.
        st.s.putSlice(0, reinterpret_cast<unsigned char const*>(raw.data()),
                      raw.size() < 8000 ? raw.size() : 8000);
        std::map<int, unsigned> p;
        for (int f : low) p[f] = st.s.calcGoertzel(400, coefficient(f));
        for (int f : high) p[f] = st.s.calcGoertzel(400, coefficient(f));
        return p;
    };
    for (int l : low)
        for (int h : high) {
            std::string raw;
            std::string cmd = "sox -n -r 8000 -b 16 -e signed-integer -c 1 -t raw - synth 0.2 sine " +
                              std::to_string(l) + " synth 0.2 sine mix " + std::to_string(h) + " vol 0.632";
            ASSERT_EQ(oracle::run(cmd, "", raw), 0);
            auto p = powers(raw);
            for (auto const& [f, power] : p) {
                if (f == l || f == h) continue;
                // The + 1 keeps the test meaningful when the other power is 0, since the tone must
                // then still exceed 20.
                EXPECT_GT(p[l], 20 * (power + 1)) << l << "+" << h << " against " << f;
                EXPECT_GT(p[h], 20 * (power + 1)) << l << "+" << h << " against " << f;
            }
        }
    // A voice-band tone between the DTMF rows is not taken for either neighbour.
    std::string raw;
    ASSERT_EQ(
        oracle::run("sox -n -r 8000 -b 16 -e signed-integer -c 1 -t raw - synth 0.2 sine 1000 vol 0.316", "",
                    raw),
        0);
    auto p = powers(raw);
    unsigned top = 0;
    for (auto const& [f, power] : p) top = power > top ? power : top;
    Store ref(2);
    std::string dtmf;
    ASSERT_EQ(oracle::run("sox -n -r 8000 -b 16 -e signed-integer -c 1 -t raw - synth 0.2 sine 697 vol 0.316",
                          "", dtmf),
              0);
    // Both tones have the same volume, so a real 697 Hz tone must beat the strongest false
    // response to 1000 Hz by more than 20 times.
    EXPECT_GT(powers(dtmf)[697], 20 * (top + 1));
}
