// Peer transports: v1 receive of large messages over a loopback socket
// beside the socket read and the double SHA-256 that any receiver of those
// bytes must do; v2 packet encryption and decryption beside OpenSSL's
// ChaCha20-Poly1305.
#include <common/keys/key.h>
#include <common/net/message_header.h>
#include <crypto/hash/sha256.h>
#include <node/net/transport.h>
#include <node/net/v2_cipher.h>
#include <test/fixtures/loopback_sockets.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <bench/openssl_aead.h>
#include <bench/openssl_baseline.h>

namespace {

// Both ends of a connection must use the same bytes: the v1 header starts with them, and both v2
// ciphers are initialized with them.
const MessageStartChars MAGIC{0xc3, 0x5e, 0x91, 0x0a};
constexpr size_t MESSAGE_SIZE = 1 << 20;

/** One framed 1 MiB message, produced by a v1 transport's send side. */
std::vector<uint8_t> FramedMessage()
{
    V1Transport t{0, MAGIC};
    CSerializedNetMsg msg;
    msg.msg_type = "block";
    msg.payload.assign(MESSAGE_SIZE, 0x5a);
    t.TakeMessageToSend(msg);
    std::vector<uint8_t> wire;
    // PeekBytesToSend hands out the message in pieces and repeats a piece until MarkBytesSent
    // moves past it. The bytes are copied before they are marked, as the span may not outlast that
    // call.
    for (auto p = t.PeekBytesToSend(false); !p.bytes.empty(); p = t.PeekBytesToSend(false)) {
        wire.insert(wire.end(), p.bytes.begin(), p.bytes.end());
        t.MarkBytesSent(p.bytes.size());
    }
    return wire;
}

/** A loopback connection whose client end a thread keeps writing the framed
 *  message into, over and over, until the benchmark ends. */
class MessageSource
{
public:
    // The thread starts in the constructor's body, when the sockets, the wire bytes and the stop
    // flag it uses already exist.
    MessageSource() : m_wire{FramedMessage()}
    {
        m_writer = std::thread{[this] {
            size_t pos = 0;
            while (!m_stop) {
                // A send may take only part of the rest, and it never runs past the end of the
                // message. With 1000 bytes left, a send of 400 leaves 600 for the next call; once
                // those are gone, pos wraps to 0 and the message starts again.
                const ssize_t n = m_pair.client->Send(m_wire.data() + pos, m_wire.size() - pos, 0);
                if (n > 0) {
                    pos = (pos + static_cast<size_t>(n)) % m_wire.size();
                } else {
                    // The wait is limited to 100 ms, so that the loop gets back to m_stop even
                    // when nobody reads any more and the socket stays full.
                    m_pair.client->WaitOne(std::chrono::milliseconds{100}, Sock::EV_SEND);
                }
            }
        }};
    }
    // The flag must be set before the join, or the writer would never end. Joining here also keeps
    // the thread from using members that are about to be destroyed.
    ~MessageSource()
    {
        m_stop = true;
        m_writer.join();
    }
    /** Reads the next `len` bytes into buf in socket-sized pieces, calling f on each. */
    template<typename F> void Read(size_t len, std::vector<uint8_t>& buf, F&& f)
    {
        while (len > 0) {
            // Asking for at most len bytes leaves the start of the next message in the socket, so
            // a Read of WireSize() always begins at a header. buf must not be empty, or no call
            // could make progress.
            const ssize_t n = m_pair.server->Recv(buf.data(), std::min(len, buf.size()), 0);
            if (n > 0) {
                // The span is valid only during the call of f, because the next Recv overwrites
                // buf.
                f(std::span<const uint8_t>{buf.data(), static_cast<size_t>(n)});
                len -= static_cast<size_t>(n);
            } else {
                m_pair.server->WaitOne(std::chrono::milliseconds{100}, Sock::EV_RECV);
            }
        }
    }
    size_t WireSize() const { return m_wire.size(); }

private:
    LoopbackPair m_pair;
    const std::vector<uint8_t> m_wire;
    // Atomic because the destructor sets it while the writer thread reads it.
    std::atomic<bool> m_stop{false};
    std::thread m_writer;
};

void V1ReceiveMessage(benchmark::State& state)
{
    MessageSource source;
    // One transport serves all iterations, as on a real connection; GetReceivedMessage takes each
    // finished message out before the next one is fed in.
    V1Transport transport{0, MAGIC};
    // With 64 KiB at a time, the 1 MiB payload and its header need at least 17 reads.
    std::vector<uint8_t> buf(64 * 1024);
    for (auto _ : state) {
        source.Read(source.WireSize(), buf, [&](std::span<const uint8_t> bytes) {
            // One call may consume only part of the piece, such as the header, and shortens the
            // span by what it took.
            while (!bytes.empty())
                transport.ProcessReceivedBytes(bytes);
        });
        bool reject;
        CNetMessage msg = transport.GetReceivedMessage({}, reject);
        if (reject || msg.payload.size() != MESSAGE_SIZE) state.SkipWithError("bad message");
        benchmark::DoNotOptimize(msg.payload.data());
    }
    state.SetBytesProcessed(state.iterations() * source.WireSize());
}
// Real time, because waiting for the writer thread's bytes does not show in this thread's CPU
// time.
BENCHMARK(V1ReceiveMessage)->UseRealTime();

/** The anchor: the same socket reads and the double SHA-256 of the payload. */
void RecvAndDoubleSha256(benchmark::State& state)
{
    MessageSource source;
    std::vector<uint8_t> buf(64 * 1024);
    for (auto _ : state) {
        Sha256Hasher hasher;
        // The header may be split over several pieces. If 24 bytes are to be skipped and the first
        // piece has 10, nothing of it is hashed, header_left becomes 14 and the next piece is
        // hashed from its 15th byte.
        size_t header_left = MessageHeader::HEADER_SIZE;
        source.Read(source.WireSize(), buf, [&](std::span<const uint8_t> bytes) {
            const size_t skip = std::min(header_left, bytes.size());
            header_left -= skip;
            hasher.Append(bytes.data() + skip, bytes.size() - skip);
        });
        unsigned char digest[32];
        hasher.Digest(digest);
        // The buffer can be both input and output: Append has taken in the first digest before
        // Digest overwrites it.
        Sha256Hasher{}.Append(digest, 32).Digest(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * source.WireSize());
}
BENCHMARK(RecvAndDoubleSha256)->UseRealTime();

/** Two sessions of a fresh key exchange: the sender's packets decrypt on the receiver. */
struct Sessions
{
    std::unique_ptr<V2TransportCipher> sender, receiver;
    Sessions()
    {
        // The signing context is shared by the whole process, while Sessions are made many times,
        // so only the first one starts it.
        if (GetSigningContext() == nullptr) StartSigningContext();
        const std::array<std::byte, 32> ent{};
        sender = std::make_unique<V2TransportCipher>(CKey::GenerateRandom(true), ent);
        receiver = std::make_unique<V2TransportCipher>(CKey::GenerateRandom(true), ent);
        // Each side needs the other's public key, so both ciphers must exist before either is
        // initialized. Exactly one of them is the initiator; that makes the sender's sending keys
        // the receiver's receiving keys.
        sender->Initialize(receiver->GetOurPubKey(), true, false, &MAGIC);
        receiver->Initialize(sender->GetOurPubKey(), false, false, &MAGIC);
    }
};

void V2EncryptPacket(benchmark::State& state)
{
    Sessions s;
    const std::vector<std::byte> contents(state.range(0), std::byte{0x5a});
    // EncryptPacket needs room for the contents and the fixed overhead of a packet; only the
    // contents count as bytes processed.
    std::vector<std::byte> packet(contents.size() + V2TransportCipher::EXPANSION);
    for (auto _ : state) {
        s.sender->EncryptPacket(packet, contents, {}, false);
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(state.iterations() * contents.size());
}
BENCHMARK(V2EncryptPacket)->Arg(64)->Arg(4096);

void V2DecryptPacket(benchmark::State& state)
{
    const size_t size = state.range(0);
    // Packets must be decrypted in the order they were made: a batch of them,
    // remade (outside the timing) whenever it is used up.
    constexpr size_t BATCH = 2048;
    std::unique_ptr<Sessions> s;
    std::vector<std::vector<std::byte>> packets(BATCH,
                                                std::vector<std::byte>(size + V2TransportCipher::EXPANSION));
    const std::vector<std::byte> contents(size, std::byte{0x5a});
    std::vector<std::byte> out(size);
    // Starting at the end of a batch makes the first iteration create the packets.
    size_t next = BATCH;
    for (auto _ : state) {
        if (next == BATCH) {
            state.PauseTiming();
            // Both ciphers step forward with every packet, so a new batch takes a new pair, with
            // sender and receiver again at their first packet.
            s = std::make_unique<Sessions>();
            for (auto& p : packets)
                s->sender->EncryptPacket(p, contents, {}, false);
            next = 0;
            state.ResumeTiming();
        }
        const auto& p = packets[next++];
        // The length must be decrypted first, and once per packet, since this moves the length
        // cipher on. The first 3 bytes hold it; the rest goes to DecryptPacket.
        const uint32_t len = s->receiver->DecryptPacketLength(std::span{p}.first(3));
        bool ignore;
        const bool ok =
            s->receiver->DecryptPacket(std::span{p}.subspan(3), std::span{out}.first(len), {}, ignore);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(V2DecryptPacket)->Arg(64)->Arg(4096);

#ifdef HAVE_OPENSSL
/** OpenSSL's AEAD under one key, with a fresh nonce per packet. */
void OpenSslEncryptPacket(benchmark::State& state)
{
    const std::vector<unsigned char> plain(state.range(0), 0x5a), key(32, 0x42);
    std::vector<unsigned char> cipher(plain.size());
    unsigned char tag[16], nonce[12] = {0};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce);
    uint32_t packet = 0;
    for (auto _ : state) {
        ++packet;
        // The counter fills the first 4 of the 12 nonce bytes and starts at 1; the others stay
        // zero. The key was set once before the loop, so OpenSslSeal gets a null key.
        std::memcpy(nonce, &packet, 4);
        OpenSslSeal(ctx, nullptr, nonce, {}, plain, cipher, tag);
        benchmark::DoNotOptimize(tag);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(OpenSslEncryptPacket)->Arg(64)->Arg(4096);

void OpenSslDecryptPacket(benchmark::State& state)
{
    const std::vector<unsigned char> plain(state.range(0), 0x5a), key(32, 0x42);
    std::vector<unsigned char> cipher(plain.size()), out(plain.size());
    unsigned char tag[16], nonce[12] = {0};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    // One sealed packet serves every iteration: unlike the v2 cipher, this AEAD keeps no state
    // from one packet to the next.
    OpenSslSeal(ctx, key.data(), nonce, {}, plain, cipher, tag);
    EVP_CIPHER_CTX_free(ctx);
    ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nonce);
    for (auto _ : state) {
        // Null cipher and key keep those already in the context; only the nonce is set again,
        // which restarts the stream for the same packet.
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(ctx, out.data(), &len, cipher.data(), int(cipher.size()));
        // The expected tag must be set before EVP_DecryptFinal_ex, which compares it with the
        // computed one and returns 1 only if they match.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag);
        const int ok = EVP_DecryptFinal_ex(ctx, out.data() + len, &len);
        if (ok != 1) state.SkipWithError("tag");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(OpenSslDecryptPacket)->Arg(64)->Arg(4096);
#endif

#if defined(HAVE_OPENSSL) && defined(BENCH_OPENSSL_BASELINE_PATH)
/** The packet sealing and opening above with OpenSSL held to baseline x86-64. */
void OpenSslBaselineEncryptPacket(benchmark::State& state)
{
    RunOpenSslBaseline(state, true, static_cast<size_t>(state.range(0)), 0);
}
// With manual time the library uses the durations reported to it instead of its own clock, and the
// fixed iteration count keeps it from choosing one.
BENCHMARK(OpenSslBaselineEncryptPacket)
    ->Arg(64)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(OPENSSL_BASELINE_BATCHES);

void OpenSslBaselineDecryptPacket(benchmark::State& state)
{
    // The false selects opening; the sealing benchmark passes true.
    RunOpenSslBaseline(state, false, static_cast<size_t>(state.range(0)), 0);
}
BENCHMARK(OpenSslBaselineDecryptPacket)
    ->Arg(64)
    ->Arg(4096)
    ->UseManualTime()
    ->Iterations(OPENSSL_BASELINE_BATCHES);
#endif

} // namespace
