#pragma once

// Owners of the rpm library's handles: each frees its handle through rpm on every path out.
// A Header handed out by an iterator is borrowed until the next step of the iterator; keep
// one only through headerLink into a HeaderPtr.

#include "rpmdb/RpmTs.h"

#include <rpm/header.h>
#include <rpm/rpmdb.h>
#include <rpm/rpmio.h>
#include <rpm/rpmpgp.h>
#include <rpm/rpmtd.h>
#include <rpm/rpmts.h>

#include <cstdlib>
#include <memory>
#include <type_traits>

struct MiDeleter {
    void operator()(rpmdbMatchIterator mi) const noexcept { (void)rpmdbFreeIterator(mi); }
};
struct HeaderDeleter {
    void operator()(Header h) const noexcept { (void)headerFree(h); }
};
struct FdDeleter {
    void operator()(FD_t fd) const noexcept { (void)Fclose(fd); }
};
// Tag data: the data the container holds (when headerGet allocated it), then the container.
struct TagDataDeleter {
    void operator()(rpmtd td) const noexcept
    {
        rpmtdFreeData(td);
        (void)rpmtdFree(td);
    }
};
struct DigParamsDeleter {
    void operator()(pgpDigParams p) const noexcept { (void)pgpDigParamsFree(p); }
};
struct DigDeleter {
    void operator()(pgpDig dig) const noexcept { (void)pgpFreeDig(dig); }
};
// Memory that the rpm library hands over with malloc (base64 output, for one).
struct MallocDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

using MiPtr = std::unique_ptr<std::remove_pointer_t<rpmdbMatchIterator>, MiDeleter>;
using HeaderPtr = std::unique_ptr<std::remove_pointer_t<Header>, HeaderDeleter>;
using FdPtr = std::unique_ptr<std::remove_pointer_t<FD_t>, FdDeleter>;
using TagDataPtr = std::unique_ptr<std::remove_pointer_t<rpmtd>, TagDataDeleter>;
using DigParamsPtr = std::unique_ptr<std::remove_pointer_t<pgpDigParams>, DigParamsDeleter>;
using DigPtr = std::unique_ptr<std::remove_pointer_t<pgpDig>, DigDeleter>;
using MallocPtr = std::unique_ptr<void, MallocDeleter>;

// A fresh, empty tag data container.
inline TagDataPtr newTagData()
{
    return TagDataPtr(rpmtdNew());
}

// A tag data container on the stack, for reads in a loop where rpmtdNew would allocate one per
// tag and header; frees what headerGet allocated for it when the scope ends.
class LocalTagData {
public:
    LocalTagData() { rpmtdReset(&m_td); }
    ~LocalTagData() { rpmtdFreeData(&m_td); }
    LocalTagData(const LocalTagData &) = delete;
    LocalTagData &operator=(const LocalTagData &) = delete;

    rpmtd get() { return &m_td; }
    rpmtd operator->() { return &m_td; }

private:
    rpmtd_s m_td{};
};

// Empties the transaction set when the scope ends, whichever way it is left: every operation
// that iterates the database leaves the set empty behind it.
class TsEmptier {
public:
    explicit TsEmptier(rpmts ts) : m_ts(ts) {}
    ~TsEmptier() { rpmtsEmpty(m_ts); }
    TsEmptier(const TsEmptier &) = delete;
    TsEmptier &operator=(const TsEmptier &) = delete;

private:
    rpmts m_ts;
};
