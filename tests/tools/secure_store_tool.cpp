// Drives the secure store over the desktop keyring, for the end-to-end test of sealed storage:
//   secure_store_tool DATA_DIR (get KEY | set KEY VALUE | remove KEY | persistent)...
// Runs the steps in order on one store over DATA_DIR/session.json and prints one answer a line:
// the command's JSON answer, or "error:<code>".
#include <cstring>
#include <iostream>
#include <string>

#include "platform/keychain.h"
#include "secure_store.h"

using namespace corvane;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: secure_store_tool DATA_DIR STEP...\n";
    return 2;
  }
  platform::SecretServiceKeychain keychain;
  secure_store::SecureStore store(std::filesystem::path(argv[1]) / "session.json", keychain);
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    Result<json::Ordered> answer = json::Ordered(nullptr);
    if (step == "get" && i + 1 < argc) {
      answer = secure_store::secure_get(store, argv[++i]);
    } else if (step == "set" && i + 2 < argc) {
      answer = secure_store::secure_set(store, argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (step == "remove" && i + 1 < argc) {
      answer = secure_store::secure_remove(store, argv[++i]);
    } else if (step == "persistent") {
      answer = json::Ordered(store.is_persistent());
    } else {
      std::cerr << "bad step: " << step << "\n";
      return 2;
    }
    if (answer) {
      std::cout << json::compact(*answer) << "\n";
    } else {
      std::cout << "error:" << answer.error() << "\n";
    }
  }
  return 0;
}
