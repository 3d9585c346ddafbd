#pragma once

#include <cstdint>
#include <string>

// The status changes of a session, as the network library reports them.
enum class TransferStatus { LOOKUP, CONNECTING, CONNECTED, SENDING, RECEIVING, DISCONNECTED, OTHER };

// Progress interface through which the network layer reports the transfers of a downloader.
class TransferNotifier {
public:
    virtual ~TransferNotifier();
    // Called on every status change of a session; does nothing here. While a body is sent or
    // received, progress is the bytes of it so far and total its size (-1: unknown); with
    // every other status both are -1.
    virtual void notify(TransferStatus status, std::int64_t progress, std::int64_t total);
    // The downloader starts fetching the repository file name, and is done with it (whether
    // it succeeded or not); the notifications between belong to it.
    virtual void transferStarted(const std::string &name);
    virtual void transferEnded();
};
