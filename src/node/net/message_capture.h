// Capture files of peer-to-peer messages (-capturemessages): one directory
// per peer under "message_capture" in the network data directory, with the
// records of received and sent messages appended to two files.
#ifndef ZARNOCK_NODE_NET_MESSAGE_CAPTURE_H
#define ZARNOCK_NODE_NET_MESSAGE_CAPTURE_H

#include <common/net/protocol.h>
#include <util/files/fs.h>

#include <functional>
#include <span>
#include <string>

using MessageCaptureFn = std::function<void(const CAddress& address, const std::string& msg_type,
                                            std::span<const unsigned char> payload, bool is_incoming)>;

/** The process-wide hook; AppendCaptureRecord unless replaced. Must not be
 *  replaced while the network threads run. */
extern MessageCaptureFn MessageCaptureHook;

class ArgsManager;

/** "message_capture" in the network data directory: the folder of every
 *  peer's capture files. */
fs::path MessageCaptureDirectory(const ArgsManager& args);

/** The directory of one peer's files: the address with port, every colon
 *  replaced by an underscore. */
fs::path CaptureDirectoryName(const CAddress& address);

/** Appends one record (time in microseconds, the type padded to 12 bytes,
 *  the payload length and the payload) to msgs_recv.dat or msgs_sent.dat.
 *  Appends to one file are serialised so that records stay whole. Throws
 *  std::ios_base::failure on an I/O failure. */
void AppendCaptureRecord(const CAddress& address, const std::string& msg_type,
                         std::span<const unsigned char> payload, bool is_incoming);

/** Calls the hook; an I/O failure is logged (rate-limited) and dropped so
 *  that capturing never stops a network thread. */
void CaptureMessage(const CAddress& address, const std::string& msg_type,
                    std::span<const unsigned char> payload, bool is_incoming);

#endif // ZARNOCK_NODE_NET_MESSAGE_CAPTURE_H
