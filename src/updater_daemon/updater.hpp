#pragma once
// quillmar-updater: the root daemon on the updater socket. It admits a
// connection only from an enrolled user id, reads one request frame (1 to 4096
// bytes whose only line feed is the last byte), runs the broker for the peer's
// account with the frame on its standard input and relays the broker's one-line
// reply. Every refusal is a silent close.
//
// These four are the daemon's entry points. Each returns a POSIX error number,
// 0 for success.

#include <sys/types.h>

#include <cstddef>

extern "C" {

// Frames and replies are held in buffers of exactly this size.
enum { QUILLMAR_UPDATER_FRAME_CAPACITY = 4096 };

// Admission predicate for a peer user id: true admits.
typedef bool (*quillmar_updater_admission)(uid_t uid, const void* context);

// Takes the one listening socket named "Updater" from the service manager.
// EINVAL for a null out pointer or an unacceptable set (not exactly one
// descriptor, not a local stream socket, not bound to the fixed path, not
// listening, close-on-exec cannot be set); every descriptor of the set is then
// closed. Errors of the activation itself are returned unchanged.
int quillmar_updater_claim_launchd_socket(int* listening_descriptor);

// The peer's user id of a connected local stream socket. EINVAL for a null out
// pointer or a descriptor that is not a local stream socket; the credential
// query's error; EACCES when the peer is root or unknown.
int quillmar_updater_peer_uid(int descriptor, uid_t* uid);

// Reads one request frame within 5000 ms of admission. EINVAL for missing
// arguments, a capacity other than 4096 or bytes after the line feed; the peer
// lookup's error; EACCES when the predicate refuses the peer; EMSGSIZE when
// 4096 bytes arrived without a line feed; ETIMEDOUT; EPIPE when the peer closed
// early; EIO when the clock cannot be read; a receive error's number.
int quillmar_updater_read_frame(int descriptor, quillmar_updater_admission admit, const void* context,
                                char* buffer, size_t capacity, size_t* length, uid_t* peer_uid);

// Sends a reply of 1 to 4096 bytes ending in a line feed within 5000 ms.
// EINVAL for a bad reply or a descriptor that is not a local stream socket;
// ETIMEDOUT when the client does not take it in time; EPIPE; EIO; a send
// error's number.
int quillmar_updater_write_reply(int descriptor, const char* bytes, size_t length);

}  // extern "C"
