/*
 * Gives the notifications empty defaults, so a subclass overrides just those it needs.
 */
#include "net/TransferNotifier.h"

TransferNotifier::~TransferNotifier() = default;

void TransferNotifier::notify(TransferStatus, std::int64_t, std::int64_t) {}

void TransferNotifier::transferStarted(const std::string &) {}

void TransferNotifier::transferEnded() {}
