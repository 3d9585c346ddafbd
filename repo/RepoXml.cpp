#include "repo/RepoXml.h"

#include "config/XmlAccess.h"
#include "package/Decompressor.h"
#include "support/Logger.h"
#include "support/QuietThread.h"
#include "support/SlotRing.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Memory of one handed-over element: taken in large blocks, given back all at once.

class Arena {
public:
    static constexpr std::size_t BLOCK_SIZE = std::size_t{64} * 1024;

    // The first block, the one kept from one element to the next, may be smaller: an arena
    // that waits in a queue among many others should hold one typical element, no more.
    explicit Arena(std::size_t firstBlockSize = BLOCK_SIZE) : m_iFirstBlockSize(firstBlockSize) {}

    // Null when the element would grow beyond its bound.
    void *allocate(std::size_t size, std::size_t align = alignof(std::max_align_t))
    {
        std::size_t start = (m_iUsed + align - 1) & ~(align - 1);
        if (m_iBlock < m_vBlocks.size() && start + size <= m_vBlocks[m_iBlock].size) {
            m_iUsed = start + size;
            m_iTotal += size;
            return m_vBlocks[m_iBlock].data.get() + start;
        }
        if (m_iTotal + size > RepoXmlWalker::MAX_ITEM_BYTES)
            return nullptr;
        // The next block that is large enough; the rest of the current one is left unused.
        while (++m_iBlock < m_vBlocks.size() && m_vBlocks[m_iBlock].size < size) {
        }
        if (m_iBlock >= m_vBlocks.size()) {
            std::size_t blockSize = std::max(m_vBlocks.empty() ? m_iFirstBlockSize : BLOCK_SIZE, size);
            m_vBlocks.push_back({std::make_unique_for_overwrite<char[]>(blockSize), blockSize});
            m_iBlock = m_vBlocks.size() - 1;
        }
        m_iUsed = size;
        m_iTotal += size;
        return m_vBlocks[m_iBlock].data.get();
    }

    // Uninitialised room for count records (trivial ones only).
    template <typename T>
    T *array(std::size_t count)
    {
        return static_cast<T *>(allocate(count * sizeof(T), alignof(T)));
    }

    // Runs the constructor, but reset runs no destructor, so T must not own anything.
    template <typename T>
    T *make()
    {
        void *p = allocate(sizeof(T), alignof(T));
        return p ? new (p) T() : nullptr;
    }

    // A NUL-terminated copy.
    const char *copy(const char *text, std::size_t length)
    {
        char *p = static_cast<char *>(allocate(length + 1, 1));
        if (!p)
            return nullptr;
        std::memcpy(p, text, length);
        p[length] = '\0';
        return p;
    }

    // Gives back everything; the first block is kept for the next element, larger ones that
    // an exceptional element needed are freed.
    void reset()
    {
        // Only offsets are set back in the block that stays, so earlier pointers now lead to
        // memory that the next element overwrites or to freed blocks.
        if (m_vBlocks.size() > 1)
            m_vBlocks.resize(1);
        m_iBlock = 0;
        m_iUsed = 0;
        m_iTotal = 0;
    }

    // reset() for an arena another thread has read since: the part of the first block the
    // last element took is written over in one sweep, which makes its cache lines this
    // thread's at once instead of one miss for every small write of the next element.
    void resetReclaiming()
    {
        std::size_t used = m_vBlocks.empty() ? 0 : m_iBlock == 0 ? m_iUsed : m_vBlocks[0].size;
        reset();
        if (used)
            std::memset(m_vBlocks[0].data.get(), 0, used);
    }

    std::size_t total() const { return m_iTotal; }
    bool canTake(std::size_t more) const { return m_iTotal + more <= RepoXmlWalker::MAX_ITEM_BYTES; }

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size;
    };
    std::size_t m_iFirstBlockSize;
    std::vector<Block> m_vBlocks;
    std::size_t m_iBlock = 0;
    std::size_t m_iUsed = 0;
    std::size_t m_iTotal = 0;
};

// A repository file has no business loading anything else.
xmlParserInputPtr refuseExternalEntity(const char *url, const char *, xmlParserCtxtPtr) noexcept
{
    if (isLogged(WARNING))
        logMessage(WARNING, "refusing to load external resource '%s' named by a repository file", url ? url : "");
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The open content of the file (decompressed by the format its first bytes tell), read in a
// thread of its own when the file is large enough for the overlap to pay: the parser works on
// one buffer while the next ones are filled. A read error is reported where it happens, in
// that thread (the logger writes one record at a time).

class RepoXmlFile {
public:
    static constexpr std::size_t BUFFER_SIZE = std::size_t{64} * 1024;
    static constexpr std::size_t BUFFERS = 4;
    // Below this stored size (an index, a small list) a thread costs more than it saves.
    static constexpr off_t THREAD_THRESHOLD = off_t{256} * 1024;

    RepoXmlFile(const std::string &path, std::uint64_t maxContent)
        : m_input(path, true, std::min(maxContent, Decompressor::MAX_CONTENT))
    {
        if (!m_input.isOpen())
            return;
        for (Slot &slot : m_aSlots)
            slot.data = std::make_unique_for_overwrite<char[]>(BUFFER_SIZE);
        struct stat info {};
        if (stat(path.c_str(), &info) == 0 && info.st_size >= THREAD_THRESHOLD)
            startThread();
    }

    ~RepoXmlFile()
    {
        if (m_thread.joinable()) {
            m_ring.stop();
            m_thread.join();
        }
        // A read error of a slot the parse never took.
        m_records.release();
    }

    RepoXmlFile(const RepoXmlFile &) = delete;
    RepoXmlFile &operator=(const RepoXmlFile &) = delete;

    bool isOpen() const { return m_input.isOpen(); }
    // True when the content is read in a thread of its own: the file is large enough for
    // the parse to go to one of its own as well.
    bool readsAhead() const { return m_thread.joinable(); }

    // The next piece of the content, valid until the next call: its size, 0 at the end, or
    // -1 after the decompressor's record of a read error.
    long next(const char *&data)
    {
        long size;
        if (!m_thread.joinable()) {
            size = readSome(m_aSlots[0].data.get());
            data = m_aSlots[0].data.get();
        } else {
            const Slot &slot = m_aSlots[m_ring.take()];
            data = slot.data.get();
            size = slot.size;
            // The inflate thread's last slot: its records were complete when it was filled.
            if (size <= 0)
                m_records.release();
        }
        return size;
    }

private:
    struct Slot {
        std::unique_ptr<char[]> data;
        long size = 0;
    };

    long readSome(char *buffer)
    {
        ssize_t got = m_input.read(buffer, BUFFER_SIZE);
        return got < 0 ? -1 : static_cast<long>(got);
    }

    // Without a thread to be had the content is read in turn with the parse.
    void startThread()
    {
        m_thread = startQuietThread([this] { produce(); });
    }

    // The decompressor's record of a read error is held, and written by the thread that takes
    // the failed slot where a read in turn would have written it: the inflate thread never
    // reaches the logger's outputs or its observer, which run driver code.
    void produce()
    {
        HeldRecords::Scope held(m_records);
        for (;;) {
            const std::size_t index = m_ring.waitFree();
            if (index == SlotRing<BUFFERS>::STOPPED)
                return;
            Slot &slot = m_aSlots[index];
            const long size = readSome(slot.data.get());
            slot.size = size;
            m_ring.filled(size <= 0);
            if (size <= 0)
                return;
        }
    }

    Decompressor m_input;
    HeldRecords m_records;
    std::array<Slot, BUFFERS> m_aSlots;
    SlotRing<BUFFERS> m_ring;
    std::thread m_thread;
};

// ---------------------------------------------------------------------------------------------
// The elements a parse in a thread of its own builds, on their way to the walking thread: the
// handlers run there, in document order, as they intern strings under the caller's lock of the
// string pool. Each element waits in an entry of its own, with its own memory and the records
// the parse wrote since the element before; the walking thread writes those just before it
// hands the element over, so the log reads as if the walk had been done in one thread. The
// queue is small (its entries' first blocks are all that stays allocated), and each side
// wakes the other only once half of it is filled or freed, as a wake-up costs both threads a
// switch: for thousands of elements once each would cost more than the parse itself.

class HandOverQueue {
public:
    static constexpr std::size_t ENTRIES = 16;
    static constexpr std::size_t CACHE_LINE = 64;
    // Room for a typical package of a primary list; a larger one takes a block more while
    // it waits.
    static constexpr std::size_t FIRST_BLOCK_SIZE = std::size_t{16} * 1024;

    enum class Kind { ROOT, ITEM, END };
    // The parse fills one entry while the walking thread reads its neighbour: each has cache
    // lines of its own, or every write of the one would cost the other a miss.
    struct alignas(CACHE_LINE) Entry {
        Arena arena{FIRST_BLOCK_SIZE};
        const XmlElement *element = nullptr;  // null for the end
        Kind kind = Kind::END;
        HeldRecords records;  // written by the parse since the entry before
    };

    // The parsing thread's side. Its records go into the entry being filled from here on.
    void startFilling()
    {
        m_iFilling = m_ring.waitFree();
        m_scope.emplace(m_aEntries[m_iFilling].records);
    }

    // The entry being filled: its arena holds the element being built.
    Entry &filling() { return m_aEntries[m_iFilling]; }

    // Hands over the element built in the entry being filled and goes to the next entry,
    // waiting for one to be free. False once the walking thread has stopped taking.
    bool handOver(Kind kind, const XmlElement *element)
    {
        Entry &entry = m_aEntries[m_iFilling];
        entry.kind = kind;
        entry.element = element;
        m_scope.reset();
        m_ring.filled(false);
        const std::size_t free = m_ring.waitFree();
        if (free == SlotRing<ENTRIES>::STOPPED) {
            // Nothing the parse writes from now on is ever written: the walk has ended.
            m_scope.emplace(m_discarded);
            return false;
        }
        m_iFilling = free;
        Entry &next = m_aEntries[m_iFilling];
        next.arena.resetReclaiming();
        m_scope.emplace(next.records);
        return true;
    }

    // The parse has ended: the entry being filled closes the walk, with the records written
    // after the last element.
    void finish()
    {
        Entry &entry = m_aEntries[m_iFilling];
        entry.kind = Kind::END;
        entry.element = nullptr;
        m_scope.reset();
        m_ring.filled(true);
    }

    // True once the walking thread has stopped taking (read without the lock between chunks).
    bool stopped() const { return m_ring.stopped(); }

    // The walking thread's side. The next entry in document order, valid until the next call
    // or stop().
    Entry &take() { return m_aEntries[m_ring.take()]; }

    // No more entries are taken: the parse is to end as soon as it can.
    void stop() { m_ring.stop(); }

private:
    std::array<Entry, ENTRIES> m_aEntries;
    alignas(CACHE_LINE) SlotRing<ENTRIES> m_ring;
    // Only the parsing thread touches these.
    alignas(CACHE_LINE) std::size_t m_iFilling = 0;  // the entry being filled
    std::optional<HeldRecords::Scope> m_scope;
    HeldRecords m_discarded;
};

// ---------------------------------------------------------------------------------------------
// The SAX handler of one walk: it follows the nesting, builds the handed-over elements and
// enforces the rules. Names, namespace URIs and prefixes come from the parser's dictionary and
// stay valid as long as the parser lives; attribute values and texts are copied.

class RepoXmlBuilder {
public:
    RepoXmlBuilder(const std::string &path, const RepoXmlHandler &handler) : m_sPath(path), m_handler(handler) {}

    static void install(xmlSAXHandler &sax)
    {
        // Callbacks left null are not called, so comments and processing instructions vanish
        // without a trace.
        std::memset(&sax, 0, sizeof(sax));
        // libxml2 uses the namespace-aware callbacks and serror only when this mark is set.
        sax.initialized = XML_SAX2_MAGIC;
        sax.startElementNs = startElement;
        sax.endElementNs = endElement;
        sax.characters = characters;
        sax.cdataBlock = characters;
        // A document type declaration triggers this at its start, so the file is refused before an
        // entity it declares could be used.
        sax.internalSubset = documentType;
        sax.externalSubset = documentType;
        sax.getEntity = predefinedEntity;
        sax.getParameterEntity = noEntity;
        sax.serror = error;
    }

    void setContext(xmlParserCtxtPtr context)
    {
        m_pContext = context;
        // Names come from the parser's dictionary: one look-up each here, a pointer comparison
        // for every element later.
        for (const char *name : m_handler.passOver)
            m_vPassOver.push_back(xmlDictLookup(context->dict, reinterpret_cast<const xmlChar *>(name), -1));
    }
    // The elements are handed over through the queue, to be taken up by another thread,
    // instead of to the handlers.
    void handOverTo(HandOverQueue &queue)
    {
        m_pQueue = &queue;
        m_pArena = &queue.filling().arena;
    }
    bool failed() const { return m_bFailed; }
    bool sawRoot() const { return m_bSawRoot; }

private:
    static RepoXmlBuilder &self(void *context)
    {
        // The parser was created without user data, so libxml2 passes its own context to the
        // callbacks, and _private leads from there to the builder.
        return *static_cast<RepoXmlBuilder *>(static_cast<xmlParserCtxtPtr>(context)->_private);
    }

    // The complete root or item to the handler, or to the thread that calls it; the memory
    // it took is free again afterwards. False when it is refused.
    bool deliver(HandOverQueue::Kind kind, const XmlElement &element)
    {
        if (m_pQueue) {
            bool taken = m_pQueue->handOver(kind, &element);
            m_pArena = &m_pQueue->filling().arena;
            return taken;
        }
        bool accepted = kind == HandOverQueue::Kind::ROOT ? m_handler.onRoot(element) : m_handler.onItem(element);
        m_pArena->reset();
        return accepted;
    }

    void fail()
    {
        m_bFailed = true;
        // The parser may still deliver events after this call, so onStart, onEnd and onText test
        // the flag set above as well.
        xmlStopParser(m_pContext);
    }

    void tooLarge()
    {
        if (isLogged(ERROR))
            logMessage(ERROR, "refusing '%s': an element of more than %zu bytes", m_sPath.c_str(),
                       RepoXmlWalker::MAX_ITEM_BYTES);
        fail();
    }

    // Attribute values come with the references to '&' still standing as "&#38;" (the
    // parser leaves them for a tree builder to resolve); no other reference is left.
    const char *copyValue(const xmlChar *begin, const xmlChar *end)
    {
        const char *text = reinterpret_cast<const char *>(begin);
        std::size_t length = static_cast<std::size_t>(end - begin);
        if (!std::memchr(text, '&', length))
            return m_pArena->copy(text, length);
        char *out = static_cast<char *>(m_pArena->allocate(length + 1, 1));
        if (!out)
            return nullptr;
        std::size_t n = 0;
        for (std::size_t i = 0; i < length; ++i) {
            out[n++] = text[i];
            if (text[i] == '&' && length - i >= 5 && std::memcmp(text + i, "&#38;", 5) == 0)
                i += 4;
        }
        out[n] = '\0';
        return out;
    }

    // The element as the walk shows it; null when it does not fit its bound.
    XmlElement *build(const xmlChar *localName, const xmlChar *uri, int declarationCount, const xmlChar **declarations,
                      int attributeCount, const xmlChar **attributes)
    {
        XmlElement *element = m_pArena->make<XmlElement>();
        if (!element)
            return nullptr;
        element->m_sName = reinterpret_cast<const char *>(localName);
        element->m_pNamespace = reinterpret_cast<const char *>(uri);
        if (attributeCount > 0) {
            auto count = static_cast<std::size_t>(attributeCount);
            auto *list = m_pArena->array<XmlElement::Attribute>(count);
            if (!list)
                return nullptr;
            for (std::size_t i = 0; i < count; ++i) {
                const xmlChar **a = attributes + 5 * i;
                const char *value = copyValue(a[3], a[4]);
                if (!value)
                    return nullptr;
                list[i] = {reinterpret_cast<const char *>(a[0]), reinterpret_cast<const char *>(a[2]), value};
            }
            element->m_pAttributes = list;
            element->m_iAttributes = count;
        }
        if (declarationCount > 0) {
            auto count = static_cast<std::size_t>(declarationCount);
            auto *list = m_pArena->array<XmlElement::Declaration>(count);
            if (!list)
                return nullptr;
            for (std::size_t i = 0; i < count; ++i)
                list[i] = {reinterpret_cast<const char *>(declarations[2 * i]),
                           reinterpret_cast<const char *>(declarations[2 * i + 1])};
            element->m_pDeclarations = list;
            element->m_iDeclarations = count;
        }
        return element;
    }

    // The declarations of the elements around a handed-over one, innermost binding of each
    // prefix first, as the parent of its tree.
    XmlElement *outerScope()
    {
        XmlElement *scope = m_pArena->make<XmlElement>();
        if (!scope)
            return nullptr;
        std::vector<XmlElement::Declaration> bound;
        for (auto it = m_vOuter.rbegin(); it != m_vOuter.rend(); ++it) {
            bool shadowed = std::any_of(bound.begin(), bound.end(), [&](const XmlElement::Declaration &d) {
                return sameXmlName(d.prefix, it->prefix);
            });
            if (!shadowed)
                bound.push_back(*it);
        }
        if (!bound.empty()) {
            auto *list = m_pArena->array<XmlElement::Declaration>(bound.size());
            if (!list)
                return nullptr;
            std::copy(bound.begin(), bound.end(), list);
            scope->m_pDeclarations = list;
            scope->m_iDeclarations = bound.size();
        }
        return scope;
    }

    void onStart(const xmlChar *localName, const xmlChar *uri, int declarationCount, const xmlChar **declarations,
                 int attributeCount, const xmlChar **attributes)
    {
        if (m_bFailed)
            return;
        if (++m_iDepth > RepoXmlWalker::MAX_DEPTH) {
            if (isLogged(ERROR))
                logMessage(ERROR, "refusing '%s': elements nested more than %d deep", m_sPath.c_str(),
                           RepoXmlWalker::MAX_DEPTH);
            fail();
            return;
        }
        if (m_iPassOverDepth)
            return;
        if (m_pItem && isPassedOver(localName)) {
            m_vOpen.back()->m_bHasPassedOver = true;
            m_iPassOverDepth = m_iDepth;
            return;
        }
        if (m_pItem) {
            XmlElement *element = build(localName, uri, declarationCount, declarations, attributeCount, attributes);
            if (!element) {
                tooLarge();
                return;
            }
            XmlElement *parent = m_vOpen.back();
            element->m_pParent = parent;
            if (parent->m_pLastChild)
                parent->m_pLastChild->m_pNext = element;
            else
                parent->m_pFirstChild = element;
            parent->m_pLastChild = element;
            openInItem(element);
            return;
        }

        if (m_iDepth == 1) {
            m_bSawRoot = true;
            XmlElement *root = build(localName, uri, declarationCount, declarations, attributeCount, attributes);
            if (!root) {
                tooLarge();
                return;
            }
            if (!deliver(HandOverQueue::Kind::ROOT, *root)) {
                fail();
                return;
            }
        } else if (std::strcmp(reinterpret_cast<const char *>(localName), m_handler.itemName) == 0 &&
                   sameXmlName(reinterpret_cast<const char *>(uri), m_handler.itemNamespace)) {
            XmlElement *scope = outerScope();
            XmlElement *item =
                scope ? build(localName, uri, declarationCount, declarations, attributeCount, attributes) : nullptr;
            if (!item) {
                tooLarge();
                return;
            }
            item->m_pParent = scope;
            m_pItem = item;
            m_iItemDepth = m_iDepth;
            openInItem(item);
            return;
        }
        // Outside the handed-over elements only the namespace declarations are kept.
        for (std::ptrdiff_t i = 0; i < declarationCount; ++i)
            m_vOuter.push_back({reinterpret_cast<const char *>(declarations[2 * i]),
                                reinterpret_cast<const char *>(declarations[2 * i + 1])});
        m_vOuterCounts.push_back(static_cast<std::size_t>(declarationCount));
    }

    bool isPassedOver(const xmlChar *localName) const
    {
        return std::find(m_vPassOver.begin(), m_vPassOver.end(), localName) != m_vPassOver.end();
    }

    void openInItem(XmlElement *element)
    {
        m_vOpen.push_back(element);
        // Strings are kept by level and only emptied, so their memory serves the next element at
        // the same depth.
        std::size_t level = m_vOpen.size() - 1;
        if (m_vTexts.size() <= level)
            m_vTexts.emplace_back();
        m_vTexts[level].clear();
    }

    void onEnd()
    {
        if (m_bFailed)
            return;
        if (m_iPassOverDepth) {
            if (m_iDepth-- == m_iPassOverDepth)
                m_iPassOverDepth = 0;
            return;
        }
        if (m_pItem) {
            XmlElement *element = m_vOpen.back();
            std::string &text = m_vTexts[m_vOpen.size() - 1];
            if (element->m_bHasText) {
                const char *copy = m_pArena->copy(text.data(), text.size());
                if (!copy) {
                    tooLarge();
                    return;
                }
                element->m_sText = std::string_view(copy, text.size());
            }
            m_vOpen.pop_back();
            if (m_iDepth-- == m_iItemDepth) {
                bool accepted = deliver(HandOverQueue::Kind::ITEM, *m_pItem);
                m_pItem = nullptr;
                m_iTextBytes = 0;
                if (!accepted)
                    fail();
            }
            return;
        }
        std::size_t count = m_vOuterCounts.empty() ? 0 : m_vOuterCounts.back();
        if (!m_vOuterCounts.empty())
            m_vOuterCounts.pop_back();
        m_vOuter.resize(m_vOuter.size() - std::min(count, m_vOuter.size()));
        --m_iDepth;
    }

    void onText(const xmlChar *text, int length)
    {
        if (m_bFailed || !m_pItem || m_iPassOverDepth)
            return;
        auto size = static_cast<std::size_t>(std::max(length, 0));
        if (!m_pArena->canTake(m_iTextBytes + size)) {
            tooLarge();
            return;
        }
        m_iTextBytes += size;
        XmlElement *element = m_vOpen.back();
        element->m_bHasText = true;
        m_vTexts[m_vOpen.size() - 1].append(reinterpret_cast<const char *>(text), size);
    }

    void onDocumentType()
    {
        if (isLogged(ERROR))
            logMessage(ERROR, "refusing '%s': document type declarations and entity references are not allowed",
                       m_sPath.c_str());
        fail();
    }

    void onError(const xmlError *error)
    {
        // Errors that the parser could go on from also end the walk; only warnings let it
        // continue.
        if (error->level >= XML_ERR_ERROR) {
            m_bFailed = true;
            xmlStopParser(m_pContext);
        }
        if (!error->message)
            return;
        int level = error->level == XML_ERR_WARNING ? WARNING : ERROR;
        if (!isLogged(level))
            return;
        std::size_t length = std::strlen(error->message);
        while (length > 0 && (error->message[length - 1] == '\n' || error->message[length - 1] == ' '))
            --length;
        logMessage(level, "%s:%d: %.*s", error->file ? error->file : m_sPath.c_str(), error->line,
                   static_cast<int>(length), error->message);
    }

    // These functions are noexcept because an exception must not travel through libxml2's C code;
    // one thrown by a handler ends the program instead.
    static void startElement(void *context, const xmlChar *localName, const xmlChar *, const xmlChar *uri,
                             int declarationCount, const xmlChar **declarations, int attributeCount, int,
                             const xmlChar **attributes) noexcept
    {
        self(context).onStart(localName, uri, declarationCount, declarations, attributeCount, attributes);
    }
    static void endElement(void *context, const xmlChar *, const xmlChar *, const xmlChar *) noexcept
    {
        self(context).onEnd();
    }
    static void characters(void *context, const xmlChar *text, int length) noexcept
    {
        self(context).onText(text, length);
    }
    static void documentType(void *context, const xmlChar *, const xmlChar *, const xmlChar *) noexcept
    {
        self(context).onDocumentType();
    }
    // Without a document type only the five predefined entities exist.
    static xmlEntityPtr predefinedEntity(void *, const xmlChar *name) noexcept { return xmlGetPredefinedEntity(name); }
    static xmlEntityPtr noEntity(void *, const xmlChar *) noexcept { return nullptr; }
    static void error(void *context, xmlErrorPtr error) noexcept
    {
        if (error)
            self(context).onError(error);
    }

    const std::string &m_sPath;
    const RepoXmlHandler &m_handler;
    xmlParserCtxtPtr m_pContext = nullptr;
    bool m_bFailed = false;
    bool m_bSawRoot = false;
    int m_iDepth = 0;
    Arena m_arena;
    Arena *m_pArena = &m_arena;         // where the element being built goes
    HandOverQueue *m_pQueue = nullptr;  // null: the handlers are called from the parse
    XmlElement *m_pItem = nullptr;
    int m_iItemDepth = 0;
    std::vector<XmlElement *> m_vOpen;  // open elements of the handed-over one
    std::vector<std::string> m_vTexts;  // their texts so far, by level
    std::size_t m_iTextBytes = 0;
    std::vector<XmlElement::Declaration> m_vOuter;  // declarations of the open outer elements
    std::vector<std::size_t> m_vOuterCounts;        // how many each of them made
    std::vector<const xmlChar *> m_vPassOver;       // the handler's names, from the dictionary
    int m_iPassOverDepth = 0;                       // the depth of the element passed over, or 0
};

// ---------------------------------------------------------------------------------------------

bool XmlElement::sameNamespace(const char *uri) const
{
    return sameXmlName(m_pNamespace, uri);
}

const char *XmlElement::attribute(std::string_view name) const
{
    for (std::size_t i = 0; i < m_iAttributes; ++i)
        if (!m_pAttributes[i].ns && m_pAttributes[i].name == name)
            return m_pAttributes[i].value;
    return nullptr;
}

const char *XmlElement::attribute(std::string_view name, const char *nsUri) const
{
    for (std::size_t i = 0; i < m_iAttributes; ++i)
        if (m_pAttributes[i].ns && sameXmlName(m_pAttributes[i].ns, nsUri) && m_pAttributes[i].name == name)
            return m_pAttributes[i].value;
    return nullptr;
}

bool XmlElement::attribute(const char *name, std::string &out) const
{
    return requiredAttribute(attribute(std::string_view(name)), name, m_sName, out);
}

bool XmlElement::hasAnyAttribute(std::string_view name) const
{
    // Looks at the name alone, so it also finds attributes that both look-ups above would tell
    // apart by namespace.
    for (std::size_t i = 0; i < m_iAttributes; ++i)
        if (m_pAttributes[i].name == name)
            return true;
    return false;
}

bool XmlElement::text(std::string_view &out) const
{
    if (!m_bHasText)
        return missingText(m_sName);
    out = m_sText;
    return true;
}

bool XmlElement::text(std::string &out) const
{
    std::string_view view;
    if (!text(view))
        return false;
    out = view;
    return true;
}

bool XmlElement::namespaceInScope(const char *uri) const
{
    for (const XmlElement *holder = this; holder; holder = holder->m_pParent) {
        for (std::size_t i = 0; i < holder->m_iDeclarations; ++i) {
            const Declaration &declaration = holder->m_pDeclarations[i];
            if (!sameXmlName(declaration.uri, uri))
                continue;
            // The prefix must still mean this URI here.
            const char *meaning = nullptr;
            bool found = false;
            for (const XmlElement *e = this; e && !found; e = e->m_pParent) {
                for (std::size_t j = 0; j < e->m_iDeclarations; ++j) {
                    if (sameXmlName(e->m_pDeclarations[j].prefix, declaration.prefix)) {
                        meaning = e->m_pDeclarations[j].uri;
                        found = true;
                        break;
                    }
                }
            }
            if (sameXmlName(meaning, uri))
                return true;
        }
    }
    return false;
}

RepoXmlWalker::RepoXmlWalker(const std::string &path, std::uint64_t maxContent)
    : m_sPath(path), m_pFile(std::make_unique<RepoXmlFile>(path, maxContent))
{}

RepoXmlWalker::~RepoXmlWalker() = default;

bool RepoXmlWalker::isOpen() const
{
    return m_pFile->isOpen();
}

namespace {

struct ContextDeleter {
    void operator()(xmlParserCtxtPtr context) const noexcept { xmlFreeParserCtxt(context); }
};
using ParserContext = std::unique_ptr<xmlParserCtxt, ContextDeleter>;

// One parse of the whole file, by the thread that calls it: true when the file was read to its
// end without a fault and the handlers, or the queue, took every element. The parser context
// is made here, so that its memory lies with the thread that works on it, but left to the
// caller: the names in the elements handed over come from its dictionary.
bool parseFile(RepoXmlFile &file, const std::string &path, const RepoXmlHandler &handler, HandOverQueue *queue,
               ParserContext &context)
{
    xmlSAXHandler sax;
    RepoXmlBuilder::install(sax);
    RepoXmlBuilder builder(path, handler);
    context.reset(xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, path.c_str()));
    if (!context)
        return false;
    context->_private = &builder;
    builder.setContext(context.get());
    if (queue)
        builder.handOverTo(*queue);
    // No network, no DTD content, no warnings on standard error.
    xmlCtxtUseOptions(context.get(), XML_PARSE_NONET | XML_PARSE_NOWARNING);

    bool readFailed = false;
    for (;;) {
        if (queue && queue->stopped())
            break;
        const char *data = nullptr;
        long size = file.next(data);
        if (size < 0) {
            readFailed = true;
            break;
        }
        if (xmlParseChunk(context.get(), data, static_cast<int>(size), size == 0) != 0 || builder.failed() || size == 0)
            break;
    }
    // The builder goes with this function: the parser must not call it any more.
    context->_private = nullptr;
    return !readFailed && !builder.failed() && builder.sawRoot() && context->wellFormed;
}

// Takes up what a parse in another thread hands over, in document order, each element after
// the records written before it. False when a handler refuses one: the walk ends there, and
// nothing the parse wrote after it is written.
bool takeUp(HandOverQueue &queue, const RepoXmlHandler &handler)
{
    for (;;) {
        HandOverQueue::Entry &entry = queue.take();
        if (!entry.records.empty())
            entry.records.release();
        if (entry.kind == HandOverQueue::Kind::END)
            return true;
        bool accepted =
            entry.kind == HandOverQueue::Kind::ROOT ? handler.onRoot(*entry.element) : handler.onItem(*entry.element);
        if (!accepted)
            return false;
    }
}

}  // namespace

bool RepoXmlWalker::walk(const RepoXmlHandler &handler)
{
    if (!isOpen())
        return false;
    // Freed last, after the thread that parses has ended and every element has been taken up.
    ParserContext context;
    // Whatever the XML library would still try to load is refused while the walk runs (the
    // loader is the process's, not a thread's).
    xmlExternalEntityLoader previousLoader = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(refuseExternalEntity);

    // A file large enough to be read in a thread of its own is also parsed in one: the
    // handlers, which take most of the time, then run beside the parse instead of after it.
    bool walked = false;
    bool parsedBeside = false;
    if (m_pFile->readsAhead()) {
        HandOverQueue queue;
        bool parsed = false;
        std::thread thread = startQuietThread([&] {
            queue.startFilling();
            parsed = parseFile(*m_pFile, m_sPath, handler, &queue, context);
            queue.finish();
        });
        if (thread.joinable()) {
            parsedBeside = true;
            bool agreed;
            {
                // The parse ends and is joined on every way out, a handler's refusal or its
                // exception.
                struct Join {
                    HandOverQueue &queue;
                    std::thread &thread;
                    ~Join()
                    {
                        queue.stop();
                        thread.join();
                    }
                } join{queue, thread};
                agreed = takeUp(queue, handler);
            }
            walked = agreed && parsed;
        }
    }
    if (!parsedBeside)
        walked = parseFile(*m_pFile, m_sPath, handler, nullptr, context);
    xmlSetExternalEntityLoader(previousLoader);
    return walked;
}
