#include "package/Package.h"

#include <cstdlib>
#include <new>
#include <string_view>
#include <utility>

std::string Package::label() const
{
    std::string text(m_sName.view());
    text += '-';
    text += m_evr.toString();
    return text;
}

namespace {

// name-version-release.arch.rpm, the name rpm gives a package's file.
void appendFileName(std::string &text, const Package &pkg)
{
    text += pkg.m_sName.view();
    text += '-';
    text += pkg.m_evr.m_sVersion.view();
    text += '-';
    text += pkg.m_evr.m_sRelease.view();
    text += '.';
    text += pkg.m_sArch.view();
    text += ".rpm";
}

// Whether the text is that name, compared piece by piece.
bool isFileName(std::string_view text, const Package &pkg)
{
    const std::string_view pieces[] = {pkg.m_sName.view(),          "-", pkg.m_evr.m_sVersion.view(), "-",
                                       pkg.m_evr.m_sRelease.view(), ".", pkg.m_sArch.view(),          ".rpm"};
    for (std::string_view piece : pieces) {
        if (!text.starts_with(piece))
            return false;
        text.remove_prefix(piece.size());
    }
    return text.empty();
}

}  // namespace

bool isArchIndependent(const Package &pkg)
{
    static const PoolString noarch("noarch");
    return pkg.m_sArch.empty() || pkg.m_sArch == noarch;
}

bool mayReplaceBuild(const Package &candidate, const Package &installed)
{
    return isArchIndependent(candidate) || isArchIndependent(installed) || installed.m_sArch == candidate.m_sArch;
}

std::string Package::location() const
{
    std::string text(m_sStoredLocation.view());
    if (m_bLocationNamed)
        appendFileName(text, *this);
    return text;
}

void Package::setLocation(std::string_view location)
{
    const std::size_t file = location.rfind('/') + 1;  // 0 without a directory
    m_bLocationNamed = !m_sName.empty() && !m_sArch.empty() && isFileName(location.substr(file), *this);
    m_sStoredLocation = m_bLocationNamed ? PoolText::shared(location.substr(0, file)) : PoolText(location);
}

std::string Package::localPath() const
{
    const std::string location = this->location();
    std::string path(m_sPackageDir.view());
    path += std::string_view(location).substr(location.rfind('/') + 1);
    return path;
}

namespace {

// Most packages' arrays take some hundred bytes: a block holds a few hundred packages' worth,
// and an array set larger than a quarter of a block gets a block of its own.
constexpr std::size_t BLOCK_BYTES = std::size_t{64} * 1024;
constexpr std::size_t ALIGNMENT = 8;

std::size_t aligned(std::size_t bytes)
{
    return (bytes + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
}

}  // namespace

struct ArrayStorage::Block {
    Block *next;
    std::size_t padding;  // keeps the data behind the header aligned
};

ArrayStorage::ArrayStorage(ArrayStorage &&other) noexcept
    : m_pBlocks(std::exchange(other.m_pBlocks, nullptr)), m_pFree(std::exchange(other.m_pFree, nullptr)),
      m_iLeft(std::exchange(other.m_iLeft, 0))
{}

ArrayStorage &ArrayStorage::operator=(ArrayStorage &&other) noexcept
{
    if (this != &other) {
        clear();
        m_pBlocks = std::exchange(other.m_pBlocks, nullptr);
        m_pFree = std::exchange(other.m_pFree, nullptr);
        m_iLeft = std::exchange(other.m_iLeft, 0);
    }
    return *this;
}

void ArrayStorage::clear()
{
    while (m_pBlocks) {
        Block *next = m_pBlocks->next;
        std::free(m_pBlocks);
        m_pBlocks = next;
    }
    m_pFree = nullptr;
    m_iLeft = 0;
}

void *ArrayStorage::allocate(std::size_t bytes)
{
    if (bytes > m_iLeft) {
        const bool own = bytes > BLOCK_BYTES / 4;
        const std::size_t size = sizeof(Block) + (own ? bytes : BLOCK_BYTES);
        auto *block = static_cast<Block *>(std::malloc(size));
        if (!block)
            throw std::bad_alloc();
        auto *data = reinterpret_cast<std::byte *>(block) + sizeof(Block);
        if (own) {
            // Behind the newest block, whose free rest stays in use.
            block->next = m_pBlocks ? m_pBlocks->next : nullptr;
            if (m_pBlocks)
                m_pBlocks->next = block;
            else
                m_pBlocks = block;
            return data;
        }
        block->next = m_pBlocks;
        m_pBlocks = block;
        m_pFree = data;
        m_iLeft = BLOCK_BYTES;
    }
    void *at = m_pFree;
    m_pFree += bytes;
    m_iLeft -= bytes;
    return at;
}

void ArrayStorage::place(Package &pkg)
{
    static_assert(alignof(PackedDependency) <= ALIGNMENT && alignof(PoolString) <= ALIGNMENT);
    static_assert(sizeof(Block) % ALIGNMENT == 0);
    const std::size_t needs = aligned(pkg.m_requires.storageBytes());
    const std::size_t provides = aligned(pkg.m_provides.storageBytes());
    const std::size_t obsoletes = aligned(pkg.m_obsoletes.storageBytes());
    const std::size_t conflicts = aligned(pkg.m_conflicts.storageBytes());
    const std::size_t files = aligned(pkg.m_vFiles.storageBytes());
    const std::size_t total = needs + provides + obsoletes + conflicts + files;
    auto *at = static_cast<std::byte *>(total > 0 ? allocate(total) : nullptr);
    pkg.m_requires.placeInto(at);
    pkg.m_provides.placeInto(at + needs);
    pkg.m_obsoletes.placeInto(at + needs + provides);
    pkg.m_conflicts.placeInto(at + needs + provides + obsoletes);
    pkg.m_vFiles.placeInto(at + needs + provides + obsoletes + conflicts);
}
