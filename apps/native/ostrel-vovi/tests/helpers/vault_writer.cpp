// Saves to a file vault in a loop until killed, alternating two documents of
// different sizes; prints "saved" after the first complete save.
//
//   vault_writer <vault file> <size a> <size b>

#include <iostream>
#include <string>

#include "ostrel_vovi/native_access/file_vault.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  ostrel_vovi::native_access::file_vault::FileSecretBackend vault(argv[1]);
  const std::string a(std::stoul(argv[2]), 'a');
  const std::string b(std::stoul(argv[3]), 'b');
  for (unsigned long round = 0;; ++round) {
    if (!vault.save(round % 2 == 0 ? a : b)) return 1;
    if (round == 0) std::cout << "saved" << std::endl;
  }
}
