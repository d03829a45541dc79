/*
 * Keeps a registry as a tree of keys in memory and reads and writes it as a checksummed text file.
 * Two sets of methods share the tree and its one lock: the machine side names keys by absolute
 * path, the kernel side works on key references that callers hold. A held reference can outlive
 * its key's place in the tree, so removal marks nodes deleted and the kernel side tests that mark
 * under the lock. Loading builds a whole new tree, through checkFrame and then parseBody, before
 * it replaces the current one; saving dumps the tree, adds the checksum and renames a temporary
 * file into place.
 */
#include "platform/kernel/registry_store.h"

#include "platform/kernel/bugcheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/kernel/dbg.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/rtl.h"
#include "platform/kernel/zw.h"

namespace plat {

// A node is owned by its parent's `children` entry and by the references callers hold; `parent` is
// a plain pointer, so that the two do not keep each other alive. Fields are read and changed under
// the store's lock once the node is in its tree.
struct RegistryKey {
    std::u16string name;
    std::u16string keyClass;
    bool isVolatile = false;
    bool deleted = false;
    RegistryKey* parent = nullptr;  // null for the root and for deleted keys
    int depth = 0;                  // 0 for \REGISTRY
    int64_t lastWriteTime = 0;
    std::map<std::u16string, RegistryKeyRef> children;  // by upper-cased name: the enumeration order
    std::vector<RegistryValue> values;                  // in the order first set
};

namespace {

constexpr const char* kFileMagic = "qb17-registry";
// checkFrame refuses a file with another number, so a change to the line format needs a new one
// here.
constexpr int kFileVersion = 1;

std::u16string upcase(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = RtlUpcaseUnicodeChar(c);
    return out;
}

// Folds case one character at a time, exactly as upcase does, so that two names are equal here
// just when they share a slot in a `children` map.
bool equalNames(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (RtlUpcaseUnicodeChar(a[i]) != RtlUpcaseUnicodeChar(b[i])) return false;
    return true;
}

int64_t systemTime() {
    LARGE_INTEGER t;
    KeQuerySystemTime(&t);
    return t.QuadPart;
}

// Makes a key and enters it under its parent, which gets the same write time. An existing child of
// that name would be replaced without being marked deleted, so callers look first. The parent's
// map keeps the node alive, which is why callers may take a plain pointer from the returned
// reference; a root has no such owner.
RegistryKeyRef newKey(RegistryKey* parent, std::u16string_view name) {
    auto k = std::make_shared<RegistryKey>();
    k->name = std::u16string(name);
    k->parent = parent;
    k->depth = parent ? parent->depth + 1 : 0;
    k->lastWriteTime = systemTime();
    if (parent) {
        parent->children[upcase(name)] = k;
        parent->lastWriteTime = k->lastWriteTime;
    }
    return k;
}

RegistryKey* childOf(const RegistryKey* k, std::u16string_view name) {
    auto it = k->children.find(upcase(name));
    return it == k->children.end() ? nullptr : it->second.get();
}

// Marks a detached subtree deleted, so that handles still holding its nodes
// answer STATUS_KEY_DELETED.
void markDeleted(RegistryKey* k) {
    // The children are marked before the map is cleared, because clearing frees the nodes that
    // nobody else refers to. The name, class and depth of a deleted key stay as they were.
    for (auto& [name, child] : k->children) markDeleted(child.get());
    k->children.clear();
    k->values.clear();
    k->deleted = true;
    k->parent = nullptr;
}

// The pointer leads into the `values` vector and holds until a value is added or erased.
RegistryValue* findValue(RegistryKey* k, std::u16string_view name) {
    for (auto& v : k->values)
        if (equalNames(v.name, name)) return &v;
    return nullptr;
}

// A value that exists keeps its place in the order and the spelling of its first name; type and
// data are replaced. `data` may be null when `size` is 0.
void putValue(RegistryKey* k, std::u16string_view name, ULONG type, const void* data, size_t size) {
    RegistryValue* v = findValue(k, name);
    if (!v) {
        k->values.push_back(RegistryValue{std::u16string(name), 0, {}});
        v = &k->values.back();
    }
    v->type = type;
    const auto* p = static_cast<const uint8_t*>(data);
    v->data.assign(p, p + size);
    k->lastWriteTime = systemTime();
}

// The standard keys every tree has.
RegistryKeyRef standardTree() {
    // The root is held here while the rest is built, as the plain pointers below stay valid
    // through it alone.
    RegistryKeyRef root = newKey(nullptr, u"REGISTRY");
    RegistryKey* machine = newKey(root.get(), u"MACHINE").get();
    RegistryKey* user = newKey(root.get(), u"USER").get();
    newKey(user, u".DEFAULT");
    RegistryKey* system = newKey(machine, u"SYSTEM").get();
    RegistryKey* ccs = newKey(system, u"CurrentControlSet").get();
    newKey(ccs, u"Services");
    newKey(ccs, u"Control");
    RegistryKey* software = newKey(machine, u"SOFTWARE").get();
    newKey(newKey(software, u"Classes").get(), u"CLSID");
    newKey(machine, u"HARDWARE");
    return root;
}

// Follows existing keys and creates nothing. With no components the result is `base` itself.
RegistryKey* walk(RegistryKey* base, const std::vector<std::u16string_view>& components) {
    RegistryKey* k = base;
    for (auto c : components) {
        k = childOf(k, c);
        if (!k) return nullptr;
    }
    return k;
}

// The shared reference to a live node: its parent's, or `root` for the root.
RegistryKeyRef refOf(RegistryKey* k, const RegistryKeyRef& root) {
    // A deleted key has no parent either and would be answered with `root`, so the caller must
    // know that `k` is live.
    return k->parent ? k->parent->children.at(upcase(k->name)) : root;
}

// Takes a live key out of its parent and marks its subtree deleted. The
// caller holds a reference to it, which keeps the node through the erase.
void detach(RegistryKey* k) {
    // The key must have a parent. The callers see to that by refusing depth 0 and 1 before they
    // get here.
    RegistryKey* parent = k->parent;
    parent->children.erase(upcase(k->name));
    parent->lastWriteTime = systemTime();
    markDeleted(k);
}

// Like walk, but makes the keys that are missing, as non-volatile keys with an empty class.
RegistryKey* ensurePath(RegistryKey* base, const std::vector<std::u16string_view>& components) {
    RegistryKey* k = base;
    for (auto c : components) {
        RegistryKey* next = childOf(k, c);
        k = next ? next : newKey(k, c).get();
    }
    return k;
}

// ---- File text ----

void appendQuoted(std::string* out, std::u16string_view s) {
    static const char* hex = "0123456789ABCDEF";
    *out += '"';
    for (char16_t c : s) {
        if (c == u'"' || c == u'\\') {
            *out += '\\';
            *out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            *out += static_cast<char>(c);
        } else {
            *out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) *out += hex[(c >> shift) & 0xF];
        }
    }
    *out += '"';
}

// Writes one key line, its value lines, then its subkeys in map order. `path` holds the names from
// below the root down to `k`, so the root's own line has no names. A REG_DWORD of 3 named Start on
// a little-endian host becomes: value "Start" 4 4 :03000000
void dumpKey(const RegistryKey* k, std::vector<std::u16string_view>* path, std::string* out) {
    static const char* hex = "0123456789abcdef";
    // Leaving here skips the volatile key together with its whole subtree.
    if (k->isVolatile) return;
    *out += "key " + std::to_string(k->lastWriteTime) + " ";
    appendQuoted(out, k->keyClass);
    for (auto c : *path) {
        *out += ' ';
        appendQuoted(out, c);
    }
    *out += '\n';
    for (const auto& v : k->values) {
        *out += "value ";
        appendQuoted(out, v.name);
        *out += " " + std::to_string(v.type) + " " + std::to_string(v.data.size()) + " :";
        for (uint8_t b : v.data) {
            *out += hex[b >> 4];
            *out += hex[b & 0xF];
        }
        *out += '\n';
    }
    for (const auto& [upper, child] : k->children) {
        // The views point into the children's names, which stay put because the caller holds the
        // store's lock during the dump.
        path->push_back(child->name);
        dumpKey(child.get(), path, out);
        path->pop_back();
    }
}

// Reads one line's fields; every method answers false with `problem` set.
class LineParser {
public:
    // The parser keeps a view, so the line's text must outlive it. The methods are called in field
    // order, each going on from where the last one stopped.
    explicit LineParser(std::string_view line) : mLine(line) {}
    std::string problem;

    bool atEnd() const { return mPos == mLine.size(); }
    // Takes the text up to the next space or the end. It cannot fail: an empty word is left to the
    // caller, which refuses it as an unknown keyword.
    bool word(std::string_view* w) {
        size_t start = mPos;
        while (mPos < mLine.size() && mLine[mPos] != ' ') ++mPos;
        *w = mLine.substr(start, mPos - start);
        return true;
    }
    bool space() {
        if (mPos < mLine.size() && mLine[mPos] == ' ') {
            ++mPos;
            return true;
        }
        problem = "a field is missing";
        return false;
    }
    bool number(uint64_t max, uint64_t* value, const char* what) {
        size_t start = mPos;
        uint64_t v = 0;
        while (mPos < mLine.size() && mLine[mPos] >= '0' && mLine[mPos] <= '9') {
            // Nineteen digits reach at most 9999999999999999999, which fits in 64 bits, so the sum
            // below cannot overflow. A twentieth digit is refused even when the number has leading
            // zeros.
            if (mPos - start >= 19) {
                problem = std::string("impossible ") + what;
                return false;
            }
            v = v * 10 + static_cast<uint64_t>(mLine[mPos] - '0');
            ++mPos;
        }
        if (mPos == start) {
            problem = std::string("expected a number for the ") + what;
            return false;
        }
        if (v > max) {
            problem = std::string("impossible ") + what + " " + std::to_string(v);
            return false;
        }
        *value = v;
        return true;
    }
    // Reads what appendQuoted writes and stops just after the closing quote. On failure `s` may
    // hold the part read so far.
    bool quoted(std::u16string* s) {
        s->clear();
        if (mPos >= mLine.size() || mLine[mPos] != '"') {
            problem = "expected a quoted name";
            return false;
        }
        ++mPos;
        while (mPos < mLine.size()) {
            char c = mLine[mPos++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
                problem = "raw control or non-ASCII byte in a name";
                return false;
            }
            if (c != '\\') {
                *s += static_cast<char16_t>(c);
                continue;
            }
            // A backslash as the last character has nothing to escape and ends up as an
            // unterminated name.
            if (mPos >= mLine.size()) break;
            char e = mLine[mPos++];
            if (e == '\\' || e == '"') {
                *s += static_cast<char16_t>(e);
            } else if (e == 'u' && mPos + 4 <= mLine.size()) {
                unsigned v = 0;
                for (int i = 0; i < 4; ++i) {
                    int d = hexDigit(mLine[mPos++]);
                    if (d < 0) {
                        problem = "bad hex digit in a \\u escape";
                        return false;
                    }
                    v = v * 16 + static_cast<unsigned>(d);
                }
                *s += static_cast<char16_t>(v);
            } else {
                problem = "bad escape in a name";
                return false;
            }
        }
        problem = "unterminated name";
        return false;
    }
    // Takes the rest of the line, so it must be the last field. A lone ':' is valid and gives
    // empty data.
    bool hexData(std::vector<uint8_t>* data) {
        if (mPos >= mLine.size() || mLine[mPos] != ':') {
            problem = "expected ':' before the data";
            return false;
        }
        ++mPos;
        size_t n = mLine.size() - mPos;
        if (n % 2) {
            problem = "bad hex: odd number of digits";
            return false;
        }
        data->resize(n / 2);
        for (size_t i = 0; i < n / 2; ++i) {
            int hi = hexDigit(mLine[mPos + 2 * i]), lo = hexDigit(mLine[mPos + 2 * i + 1]);
            if (hi < 0 || lo < 0) {
                problem = "bad hex digit in the data";
                return false;
            }
            (*data)[i] = static_cast<uint8_t>(hi * 16 + lo);
        }
        mPos = mLine.size();
        return true;
    }
    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

private:
    std::string_view mLine;
    size_t mPos = 0;
};

// Builds a tree from the body lines (between header and checksum line).
bool parseBody(std::string_view body, RegistryKeyRef* tree, std::string* problem) {
    // Starting from the standard keys means that they exist after a load even if the file does not
    // list them.
    RegistryKeyRef root = standardTree();
    RegistryKey* current = nullptr;
    size_t lineNo = 1;  // the header is line 1
    size_t pos = 0;
    while (pos < body.size()) {
        ++lineNo;
        // checkFrame gives a body that is empty or ends with a line end. Without that end, find
        // would give npos, `pos` would wrap round to 0 and the loop would start over.
        size_t end = body.find('\n', pos);  // the body ends with a line end
        std::string_view line = body.substr(pos, end - pos);
        pos = end + 1;
        LineParser p(line);
        std::string_view keyword;
        p.word(&keyword);
        auto fail = [&](const std::string& what) {
            *problem = "line " + std::to_string(lineNo) + ": " + what;
            return false;
        };
        if (keyword == "key") {
            uint64_t time = 0;
            std::u16string keyClass;
            if (!p.space() || !p.number(INT64_MAX, &time, "write time") || !p.space() || !p.quoted(&keyClass))
                return fail(p.problem);
            std::vector<std::u16string> names;
            // Each further field is one path component, from below the root downwards. A key line
            // without any names the root itself.
            while (!p.atEnd()) {
                std::u16string name;
                if (!p.space() || !p.quoted(&name)) return fail(p.problem);
                if (name.empty()) return fail("empty key name");
                // Paths are split at backslashes, so a key with one in its name could not be
                // reached by path.
                if (name.find(u'\\') != std::u16string::npos) return fail("key name with a backslash");
                names.push_back(std::move(name));
            }
            std::vector<std::u16string_view> views(names.begin(), names.end());
            // Keys missing on the way are made too, so a file need not list a parent before its
            // child. A second line for the same key goes on with the same node.
            current = ensurePath(root.get(), views);
            current->keyClass = keyClass;
            current->lastWriteTime = static_cast<int64_t>(time);
        } else if (keyword == "value") {
            std::u16string name;
            uint64_t type = 0, length = 0;
            std::vector<uint8_t> data;
            // Value lines belong to the last key line before them. An empty value name is
            // accepted, unlike an empty key name.
            if (!current) return fail("value line before any key line");
            if (!p.space() || !p.quoted(&name) || !p.space() || !p.number(0xFFFFFFFFu, &type, "type") ||
                !p.space() || !p.number(0xFFFFFFFFu, &length, "data length") || !p.space() || !p.hexData(&data))
                return fail(p.problem);
            // The length is written apart from the data, so a line that lost or gained whole bytes
            // is caught here with its line number.
            if (length != data.size())
                return fail("impossible size: length " + std::to_string(length) + " but " +
                            std::to_string(data.size()) + " bytes of data");
            // putValue would quietly replace the earlier value. The comparison ignores case, so
            // "Start" and "START" count as duplicates.
            if (findValue(current, name)) return fail("duplicate value");
            // putValue stamps the key with the current time; the time read from the key line is
            // put back after it.
            int64_t keepTime = current->lastWriteTime;
            putValue(current, name, static_cast<ULONG>(type), data.data(), data.size());
            current->lastWriteTime = keepTime;
        } else {
            return fail("malformed line (unknown keyword '" + std::string(keyword.substr(0, 32)) + "')");
        }
        if (!p.atEnd()) return fail("malformed line (unexpected text at the end)");
    }
    *tree = std::move(root);
    return true;
}

std::string hex8(uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// Checks header, framing and checksum; on success `body` is the text between
// the header line and the checksum line.
bool checkFrame(const std::string& text, std::string_view* body, std::string* problem) {
    size_t headerEnd = text.find('\n');
    std::string_view header = std::string_view(text).substr(0, headerEnd == std::string::npos ? text.size() : headerEnd);
    std::string magic = std::string(kFileMagic) + " ";
    if (header.substr(0, magic.size()) != magic) {
        *problem = "not a registry file (bad header)";
        return false;
    }
    std::string_view version = header.substr(magic.size());
    // At most nine digits, 999999999, so that stoi below cannot go out of range.
    if (version.empty() || version.size() > 9 || version.find_first_not_of("0123456789") != std::string_view::npos) {
        *problem = "not a registry file (bad header)";
        return false;
    }
    // Tested before the rest of the framing, because a file of another version may be framed
    // differently.
    if (std::stoi(std::string(version)) != kFileVersion) {
        *problem = "version " + std::string(version) + " is not supported (this machine reads version " +
                   std::to_string(kFileVersion) + ")";
        return false;
    }
    if (headerEnd == std::string::npos || text.back() != '\n') {
        *problem = "truncated (the last line is incomplete)";
        return false;
    }
    // Finds the start of the last line by searching back from before the final line end. In
    // "a\nb\nc\n", 6 characters long, the search from 4 finds the line end at 3, so the last line
    // starts at 4 and is "c"; the body is then the 2 characters "b\n" from position 2.
    size_t lastStart = text.rfind('\n', text.size() - 2);
    lastStart = lastStart == std::string::npos ? 0 : lastStart + 1;
    std::string_view last = std::string_view(text).substr(lastStart, text.size() - 1 - lastStart);
    constexpr std::string_view kChecksum = "checksum ";
    // With a header line alone, the last line found is the header itself, so `lastStart` is 0 and
    // the file counts as truncated.
    if (lastStart <= headerEnd || last.substr(0, kChecksum.size()) != kChecksum) {
        *problem = "truncated (no checksum line at the end)";
        return false;
    }
    std::string_view stored = last.substr(kChecksum.size());
    if (stored.size() != 8 || stored.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        *problem = "malformed checksum line";
        return false;
    }
    // The sum covers the header and the body up to and including the line end before the checksum
    // line, the same text that saveFile sums.
    uint32_t computed = registryChecksum(std::string_view(text).substr(0, lastStart));
    if (std::stoul(std::string(stored), nullptr, 16) != computed) {
        *problem = "checksum mismatch (the file says " + std::string(stored) + ", the content gives " +
                   hex8(computed) + ")";
        return false;
    }
    *body = std::string_view(text).substr(headerEnd + 1, lastStart - headerEnd - 1);
    return true;
}

}  // namespace

// ---- Free functions ----

NTSTATUS registrySplitPath(std::u16string_view path, bool absolute, std::vector<std::u16string_view>* components) {
    components->clear();
    if (absolute) {
        if (path.empty() || path[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
        path.remove_prefix(1);
    } else if (path.empty()) {
        return STATUS_SUCCESS;
    } else if (path[0] == u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    size_t start = 0;
    while (true) {
        size_t end = path.find(u'\\', start);
        std::u16string_view c = path.substr(start, end == std::u16string_view::npos ? path.npos : end - start);
        // Refuses doubled and trailing backslashes, and an absolute path that is just "\".
        if (c.empty()) return STATUS_OBJECT_NAME_INVALID;
        components->push_back(c);
        if (end == std::u16string_view::npos) break;
        start = end + 1;
    }
    if (absolute) {
        // The status tells whether the last component or one before it is unknown: "\Foo" is a
        // name not found, "\Foo\Bar" a path not found.
        if (!equalNames((*components)[0], u"REGISTRY"))
            return components->size() > 1 ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_OBJECT_NAME_NOT_FOUND;
        components->erase(components->begin());
    }
    return STATUS_SUCCESS;
}

std::optional<std::u16string> registryUserPathToKernel(std::u16string_view userPath) {
    struct Root {
        std::u16string_view name;
        std::u16string_view kernel;
    };
    static constexpr Root kRoots[] = {
        {u"HKEY_LOCAL_MACHINE", u"\\REGISTRY\\MACHINE"},
        {u"HKLM", u"\\REGISTRY\\MACHINE"},
        {u"HKEY_USERS", u"\\REGISTRY\\USER"},
        {u"HKU", u"\\REGISTRY\\USER"},
        {u"HKEY_CLASSES_ROOT", u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes"},
        {u"HKCR", u"\\REGISTRY\\MACHINE\\SOFTWARE\\Classes"},
    };
    // Splits off the root name and keeps the backslash with the rest: "hklm\SOFTWARE" becomes
    // "\REGISTRY\MACHINE\SOFTWARE". The rest is copied unchecked, so faults in it show up when the
    // result is split. Roots outside the table give no result.
    size_t sep = userPath.find(u'\\');
    std::u16string_view root = userPath.substr(0, sep);
    for (const auto& r : kRoots) {
        if (!equalNames(root, r.name)) continue;
        std::u16string out(r.kernel);
        if (sep != std::u16string_view::npos) out += userPath.substr(sep);
        return out;
    }
    return std::nullopt;
}

// The common reflected CRC-32, one byte at a time through a table built at the first call. The
// text "123456789" gives CBF43926.
uint32_t registryChecksum(std::string_view content) {
    static const auto table = [] {
        std::vector<uint32_t> t(256);
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : content) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

bool registryAtPassive(const char* who) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql == PASSIVE_LEVEL) return true;
    bugCheck(IRQL_NOT_LESS_OR_EQUAL,
             std::string(who) + " at IRQL " + std::to_string(irql) + ": registry routines run at PASSIVE_LEVEL",
             "the caller of " + std::string(who));
}

// ---- RegistryStore: machine side ----

RegistryStore::RegistryStore() : mRoot(standardTree()) {}

void RegistryStore::reset() {
    // Built before the lock is taken, so that the lock covers just the exchange.
    RegistryKeyRef fresh = standardTree();
    std::lock_guard<std::mutex> g(mLock);
    // Callers may still hold references to keys of the old tree; the mark makes those answer
    // STATUS_KEY_DELETED instead of working on a tree that is no longer the store's.
    markDeleted(mRoot.get());
    mRoot = std::move(fresh);
}

// The caller holds mLock. A malformed path and a missing key both give null.
RegistryKeyRef RegistryStore::findLocked(std::u16string_view path) const {
    std::vector<std::u16string_view> c;
    if (!NT_SUCCESS(registrySplitPath(path, true, &c))) return nullptr;
    RegistryKey* k = walk(mRoot.get(), c);
    return k ? refOf(k, mRoot) : nullptr;
}

bool RegistryStore::keyExists(std::u16string_view path) const {
    std::lock_guard<std::mutex> g(mLock);
    return findLocked(path) != nullptr;
}

// Succeeds as well when the key exists already; false means a malformed path.
bool RegistryStore::createKeyPath(std::u16string_view path) {
    std::vector<std::u16string_view> c;
    if (!NT_SUCCESS(registrySplitPath(path, true, &c))) return false;
    std::lock_guard<std::mutex> g(mLock);
    ensurePath(mRoot.get(), c);
    return true;
}

bool RegistryStore::deleteKeyTree(std::u16string_view path) {
    std::lock_guard<std::mutex> g(mLock);
    RegistryKeyRef k = findLocked(path);
    // Depth 1 covers MACHINE and USER, which stay like the root. Subkeys are no obstacle here,
    // unlike in deleteKey. `k` is a reference of its own, as detach needs.
    if (!k || k->depth <= 1) return false;
    detach(k.get());
    return true;
}

bool RegistryStore::setValue(std::u16string_view path, std::u16string_view name, ULONG type, const void* data,
                             size_t size) {
    // Missing keys on the path are made below, so the arguments are checked first and a refused
    // call leaves the tree unchanged.
    if (size && !data) return false;
    std::vector<std::u16string_view> c;
    if (!NT_SUCCESS(registrySplitPath(path, true, &c))) return false;
    std::lock_guard<std::mutex> g(mLock);
    putValue(ensurePath(mRoot.get(), c), name, type, data, size);
    return true;
}

bool RegistryStore::setDword(std::u16string_view path, std::u16string_view name, ULONG value) {
    // Stores the four bytes in the host's order.
    return setValue(path, name, REG_DWORD, &value, sizeof value);
}

std::optional<RegistryValue> RegistryStore::getValue(std::u16string_view path, std::u16string_view name) const {
    std::lock_guard<std::mutex> g(mLock);
    RegistryKeyRef k = findLocked(path);
    if (!k) return std::nullopt;
    RegistryValue* v = findValue(k.get(), name);
    if (!v) return std::nullopt;
    // The value is copied while the lock is still held, so later changes to the key do not touch
    // the result.
    return *v;
}

bool RegistryStore::deleteValue(std::u16string_view path, std::u16string_view name) {
    std::lock_guard<std::mutex> g(mLock);
    RegistryKeyRef k = findLocked(path);
    return k && NT_SUCCESS(deleteValueLocked(k.get(), name));
}

// Gives the names as they were spelled at creation, in order of their upper-cased form. A missing
// key gives an empty list, just like a key without subkeys.
std::vector<std::u16string> RegistryStore::subKeyNames(std::u16string_view path) const {
    std::lock_guard<std::mutex> g(mLock);
    std::vector<std::u16string> out;
    if (RegistryKeyRef k = findLocked(path))
        for (const auto& [upper, child] : k->children) out.push_back(child->name);
    return out;
}

std::vector<std::u16string> RegistryStore::valueNames(std::u16string_view path) const {
    std::lock_guard<std::mutex> g(mLock);
    std::vector<std::u16string> out;
    if (RegistryKeyRef k = findLocked(path))
        for (const auto& v : k->values) out.push_back(v.name);
    return out;
}

// The caller holds mLock. Both dump and saveFile use this, so their key and value lines agree;
// saveFile alone adds the header and checksum.
void RegistryStore::dumpLocked(std::string* out) const {
    std::vector<std::u16string_view> path;
    dumpKey(mRoot.get(), &path, out);
}

std::string RegistryStore::dump() const {
    std::lock_guard<std::mutex> g(mLock);
    std::string out;
    dumpLocked(&out);
    return out;
}

// A refused file leaves the current tree as it was. The reason goes to the debug output in any
// case and to `error` when that is given.
bool RegistryStore::loadFile(const std::string& path, std::string* error) {
    auto refuse = [&](const std::string& problem) {
        std::string message = "registry file '" + path + "' refused: " + problem;
        DbgPrint("ALERT %s\n", message.c_str());
        if (error) *error = message;
        return false;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return refuse(std::string("cannot be opened (") + std::strerror(errno) + ")");
    std::ostringstream content;
    // An empty file gives an empty text, which checkFrame refuses for its header.
    content << in.rdbuf();
    if (in.bad()) return refuse("cannot be read");
    std::string text = content.str();
    std::string_view body;
    std::string problem;
    RegistryKeyRef tree;
    // `body` is a view into `text`, so `text` has to stay unchanged until parseBody is done. The
    // parsing runs without the lock, since the new tree is still private to this call.
    if (!checkFrame(text, &body, &problem) || !parseBody(body, &tree, &problem)) return refuse(problem);
    std::lock_guard<std::mutex> g(mLock);
    markDeleted(mRoot.get());
    mRoot = std::move(tree);
    return true;
}

bool RegistryStore::saveFile(const std::string& path, std::string* error) const {
    std::string text = std::string(kFileMagic) + " " + std::to_string(kFileVersion) + "\n";
    {
        // The lock covers just the dump; the slow file work that follows uses the copy in `text`.
        std::lock_guard<std::mutex> g(mLock);
        dumpLocked(&text);
    }
    // The right side is computed before the append, so the sum covers the header and the lines
    // above but not the checksum line itself.
    text += "checksum " + hex8(registryChecksum(text)) + "\n";

    // The temporary file lies in the target's directory, because rename cannot move a file to
    // another file system. The process id keeps two processes that save to the same path apart.
    std::string temp = path + ".tmp-" + std::to_string(getpid());
    auto fail = [&](const std::string& what) {
        // Read first, because unlink may change errno.
        int e = errno;
        unlink(temp.c_str());
        if (error) *error = "registry file '" + path + "' not saved: " + what + " (" + std::strerror(e) + ")";
        return false;
    };
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot create " + temp);
    size_t done = 0;
    // write may take just part of the text, so each round goes on from `done`. A call interrupted
    // by a signal is repeated.
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return fail("cannot write " + temp);
        }
        done += static_cast<size_t>(n);
    }
    // The content is flushed before the rename, so that the real name does not come to stand for a
    // file whose data has not reached the disk. Until the rename, an existing file at `path` is
    // untouched.
    if (fsync(fd) != 0) {
        close(fd);
        return fail("cannot sync " + temp);
    }
    // Some file systems report a failed write only at close, so this result counts too.
    if (close(fd) != 0) return fail("cannot close " + temp);
    if (rename(temp.c_str(), path.c_str()) != 0) return fail("cannot rename " + temp);
    return true;
}

// ---- RegistryStore: kernel side ----

NTSTATUS RegistryStore::checkLive(const RegistryKeyRef& key) const {
    std::lock_guard<std::mutex> g(mLock);
    return key->deleted ? STATUS_KEY_DELETED : STATUS_SUCCESS;
}

NTSTATUS RegistryStore::openKey(const RegistryKeyRef& base, const std::vector<std::u16string_view>& components,
                                RegistryKeyRef* key) {
    std::lock_guard<std::mutex> g(mLock);
    // A null `base` means the root. With no components the result is a new reference to the base
    // key itself.
    RegistryKey* from = base ? base.get() : mRoot.get();
    if (from->deleted) return STATUS_KEY_DELETED;
    RegistryKey* k = walk(from, components);
    if (!k) return STATUS_OBJECT_NAME_NOT_FOUND;
    *key = refOf(k, mRoot);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::createKey(const RegistryKeyRef& base, const std::vector<std::u16string_view>& components,
                                  std::u16string_view keyClass, bool isVolatile, RegistryKeyRef* key, bool* created) {
    *created = false;
    // This comes before the lock is taken, because openKey takes the same lock. It also ensures a
    // last component for the lines below.
    if (components.empty()) return openKey(base, components, key);
    std::vector<std::u16string_view> parentPath(components.begin(), components.end() - 1);
    std::lock_guard<std::mutex> g(mLock);
    RegistryKey* from = base ? base.get() : mRoot.get();
    if (from->deleted) return STATUS_KEY_DELETED;
    RegistryKey* parent = walk(from, parentPath);
    // Just the last component is created; the keys above it must exist, unlike in createKeyPath.
    if (!parent) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto it = parent->children.find(upcase(components.back()));
    // An existing key is opened as it is: the class and volatility asked for are ignored and
    // `created` stays false.
    if (it != parent->children.end()) {
        *key = it->second;
        return STATUS_SUCCESS;
    }
    // dumpKey leaves out a volatile key with its subtree, so a lasting key below one would be lost
    // at a save.
    if (parent->isVolatile && !isVolatile) return STATUS_CHILD_MUST_BE_VOLATILE;
    RegistryKeyRef k = newKey(parent, components.back());
    k->keyClass = std::u16string(keyClass);
    k->isVolatile = isVolatile;
    *key = std::move(k);
    *created = true;
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::deleteKey(const RegistryKeyRef& key) {
    std::lock_guard<std::mutex> g(mLock);
    if (key->deleted) return STATUS_KEY_DELETED;
    // The root, the keys directly below it and keys that still have subkeys are refused. Values do
    // not stand in the way and go with the key.
    if (key->depth <= 1 || !key->children.empty()) return STATUS_CANNOT_DELETE;
    detach(key.get());
    return STATUS_SUCCESS;
}

namespace {
// The name sizes are in bytes, two for each UTF-16 unit, without a terminator. For the standard
// CurrentControlSet key, with the subkeys Control and Services, `subKeys` is 2 and
// `maxSubKeyNameBytes` is 16, from the 8 letters of Services. The caller holds mLock.
void fillInfo(const RegistryKey* k, RegistryKeyInfo* info) {
    info->name = k->name;
    info->keyClass = k->keyClass;
    info->lastWriteTime = k->lastWriteTime;
    info->subKeys = static_cast<ULONG>(k->children.size());
    info->values = static_cast<ULONG>(k->values.size());
    // Cleared first, because `info` may come from an earlier call and the maxima below can only
    // grow. A key without subkeys or values reports 0.
    info->maxSubKeyNameBytes = info->maxSubKeyClassBytes = 0;
    info->maxValueNameBytes = info->maxValueDataBytes = 0;
    for (const auto& [upper, child] : k->children) {
        info->maxSubKeyNameBytes = std::max<ULONG>(info->maxSubKeyNameBytes, child->name.size() * 2);
        info->maxSubKeyClassBytes = std::max<ULONG>(info->maxSubKeyClassBytes, child->keyClass.size() * 2);
    }
    for (const auto& v : k->values) {
        info->maxValueNameBytes = std::max<ULONG>(info->maxValueNameBytes, v.name.size() * 2);
        info->maxValueDataBytes = std::max<ULONG>(info->maxValueDataBytes, v.data.size());
    }
}
}  // namespace

NTSTATUS RegistryStore::keyInfo(const RegistryKeyRef& key, RegistryKeyInfo* info) const {
    std::lock_guard<std::mutex> g(mLock);
    if (key->deleted) return STATUS_KEY_DELETED;
    fillInfo(key.get(), info);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::subKeyInfo(const RegistryKeyRef& key, ULONG index, RegistryKeyInfo* info) const {
    std::lock_guard<std::mutex> g(mLock);
    if (key->deleted) return STATUS_KEY_DELETED;
    // The index counts in upper-cased name order and is not tied to a key: creating or deleting a
    // subkey moves those after it. Deleting index 0 makes the next subkey index 0.
    if (index >= key->children.size()) return STATUS_NO_MORE_ENTRIES;
    auto it = key->children.begin();
    std::advance(it, index);
    fillInfo(it->second.get(), info);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::queryValue(const RegistryKeyRef& key, std::u16string_view name, RegistryValue* value) const {
    std::lock_guard<std::mutex> g(mLock);
    if (key->deleted) return STATUS_KEY_DELETED;
    RegistryValue* v = findValue(key.get(), name);
    if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = *v;
    return STATUS_SUCCESS;
}

// The index follows the order in which the values were first set. Deleting a value moves the later
// ones down by one.
NTSTATUS RegistryStore::valueAt(const RegistryKeyRef& key, ULONG index, RegistryValue* value) const {
    std::lock_guard<std::mutex> g(mLock);
    if (key->deleted) return STATUS_KEY_DELETED;
    if (index >= key->values.size()) return STATUS_NO_MORE_ENTRIES;
    *value = key->values[index];
    return STATUS_SUCCESS;
}

// Unlike the overload that takes a path, this makes no keys and does not check `data`; the caller
// must supply `size` readable bytes.
NTSTATUS RegistryStore::setValue(const RegistryKeyRef& key, std::u16string_view name, ULONG type, const void* data,
                                 size_t size) {
    std::lock_guard<std::mutex> g(mLock);
    if (key->deleted) return STATUS_KEY_DELETED;
    putValue(key.get(), name, type, data, size);
    return STATUS_SUCCESS;
}

NTSTATUS RegistryStore::deleteValue(const RegistryKeyRef& key, std::u16string_view name) {
    std::lock_guard<std::mutex> g(mLock);
    return deleteValueLocked(key.get(), name);
}

// Shared by both deleteValue overloads, which hold mLock when they call it.
NTSTATUS RegistryStore::deleteValueLocked(RegistryKey* key, std::u16string_view name) {
    if (key->deleted) return STATUS_KEY_DELETED;
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
        if (!equalNames(it->name, name)) continue;
        // The erase ends the use of `it`, so the loop must be left here. One match is enough,
        // since putValue does not add a second value under an equal name.
        key->values.erase(it);
        key->lastWriteTime = systemTime();
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// The one store of the process, made with the standard keys at the first call.
RegistryStore& registry() {
    static RegistryStore store;
    return store;
}

}  // namespace plat
