#pragma once
// A valid signed request to start each case from, signed with a key made for
// this run.

#include <string>
#include <string_view>

#include "release_gate/gate.hpp"
#include "support/signing_keys.hpp"

namespace gate_test {

using release_gate::File;
using release_gate::Manifest;
using release_gate::P2P;
using release_gate::Request;
using release_gate::Segment;

// Lower-case hexadecimal text of the given length made of one digit.
std::string hexOf(char digit, size_t length = 64);

// A manifest that the baseline request admits: a file with a peer-to-peer
// description and a file of two segments, the first with one.
Manifest baselineManifest();

// The request for the baseline manifest without its envelope.
Request baselineRequest();

std::string encode(const Manifest& manifest);
std::string encode(const Request& request);
std::string base64Of(std::string_view bytes);

// The request carrying `manifestText` signed by `signer`, whose public key it
// names.
Request signedRequest(const test_support::Ed25519Signer& signer, std::string_view manifestText,
                      Request request = baselineRequest());

// "admitted" or the refusal text of the request `input`.
std::string outcome(std::string_view input);

}  // namespace gate_test
