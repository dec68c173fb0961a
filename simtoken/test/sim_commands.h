// Commands for the simulated token's tests, built and run in this process
// without a channel.
#ifndef VO_SIMTOKEN_TEST_SIM_COMMANDS_H
#define VO_SIMTOKEN_TEST_SIM_COMMANDS_H

#include <vector>

#include "rsa.h"
#include "sim_token.h"
#include "sim_transport_key.h"

// Runs a plain command; the status word (0 when there is none) and the
// answer data.
inline uint16_t RunCommand(CSimToken& token, const std::vector<unsigned char>& command,
                           std::vector<unsigned char>* data = nullptr) {
  std::vector<unsigned char> answer = token.ExecuteCommand(command);
  if (answer.size() < 2) return 0;
  if (data != nullptr) data->assign(answer.begin(), answer.end() - 2);
  return static_cast<uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

// Header, a one-byte Lc (three bytes from 256 on) with the data, and an
// optional one-byte Le.
inline std::vector<unsigned char> Command(const std::vector<unsigned char>& header,
                                          const std::vector<unsigned char>& data, int le = -1) {
  std::vector<unsigned char> command = header;
  if (data.size() > 255) {
    command.insert(command.end(), {0x00, static_cast<unsigned char>(data.size() >> 8),
                                   static_cast<unsigned char>(data.size() & 0xFF)});
  } else if (!data.empty()) {
    command.push_back(static_cast<unsigned char>(data.size()));
  }
  command.insert(command.end(), data.begin(), data.end());
  if (le >= 0) command.push_back(static_cast<unsigned char>(le));
  return command;
}

// The data wrapped as the module wraps PINs: masked with a fresh challenge
// of the token, padded 00 01 FF.. 00 and enciphered under the transport
// key. Empty when the token gives no challenge.
inline std::vector<unsigned char> WrapForToken(CSimToken& token,
                                               const std::vector<unsigned char>& data) {
  std::vector<unsigned char> challenge;
  if (RunCommand(token, {0x00, 0x84, 0x00, 0x00, 0x08}, &challenge) != 0x9000 ||
      challenge.size() != 8 || data.size() > 125)
    return {};
  std::vector<unsigned char> block = {0x00, 0x01};
  block.insert(block.end(), 128 - 3 - data.size(), 0xFF);
  block.push_back(0x00);
  for (size_t i = 0; i < data.size(); ++i) block.push_back(data[i] ^ challenge[i % 8]);
  RsaPublicKeyBytes key;
  key.modulus = TransportPrivateKey().modulus;
  key.exponent = TransportPrivateKey().publicExponent;
  std::vector<unsigned char> cryptogram(128);
  if (RsaPublicOperation(key, block.data(), block.size(), cryptogram.data()) != kRsaOk) return {};
  return cryptogram;
}

#endif
