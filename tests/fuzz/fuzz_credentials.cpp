// The network credentials file reader, for a store that matches the entries of one server.
#include "FuzzSupport.h"
#include "net/CredentialStore.h"

#include <neon/ne_uri.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quietLogger();
    static const std::string s_path = scratchDir() + "/qelpasswd.xml";
    writeInput(s_path, data, size);
    ne_uri uri = {};
    if (ne_uri_parse("https://updates.example.com/repo/", &uri) != 0)
        abort();
    {
        CredentialStore store(uri);
        (void)store.load(s_path);
        store.rewind();
        while (store.next("realm", "/repo/repodata/repomd.xml") != nullptr) {
        }
    }
    ne_uri_free(&uri);
    return 0;
}
