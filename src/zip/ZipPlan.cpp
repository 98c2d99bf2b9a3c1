#include "zip/ZipPlan.h"

#include <algorithm>
#include <unordered_map>

namespace tarpelo::zip {

namespace {

struct DataRange {
    uint64_t start;
    uint64_t end;
    size_t entry;  // index in the plan; kCentralDirectory for the directory itself
};
constexpr size_t kCentralDirectory = static_cast<size_t>(-1);

String EntryName(const ZipArchive& archive, const std::vector<PlannedEntry>& plan, size_t planIndex) {
    return Quoted(archive.Entries()[plan[planIndex].index].centralName);
}

// Two central records pointing into the same bytes would unpack those bytes twice (a 100 KB
// archive can then write gigabytes); Info-ZIP refuses such archives too.
void CheckDataRanges(const ZipArchive& archive, const std::vector<PlannedEntry>& plan) {
    std::vector<DataRange> ranges;
    ranges.reserve(plan.size() + 1);
    for (size_t i = 0; i < plan.size(); ++i) {
        const ZipEntryInfo& e = archive.Entries()[plan[i].index];
        ranges.push_back({e.localHeaderOffset, plan[i].dataOffset + e.compressedSize, i});
    }
    if (archive.CentralDirectorySize() > 0)
        ranges.push_back({archive.CentralDirectoryOffset(),
                          archive.CentralDirectoryOffset() + archive.CentralDirectorySize(), kCentralDirectory});
    std::stable_sort(ranges.begin(), ranges.end(),
              [](const DataRange& a, const DataRange& b) { return a.start < b.start; });
    const DataRange* reach = nullptr;  // the range seen so far that ends furthest
    for (const DataRange& r : ranges) {
        if (reach && r.start < reach->end) {
            if (r.entry == kCentralDirectory || reach->entry == kCentralDirectory) {
                const size_t entry = r.entry == kCentralDirectory ? reach->entry : r.entry;
                throw EZipException(L"o arquivo está corrompido (os dados da entrada " + EntryName(archive, plan, entry) +
                                    L" avançam sobre o diretório central)");
            }
            const size_t first = std::min(r.entry, reach->entry);
            const size_t second = std::max(r.entry, reach->entry);
            throw EZipException(L"as entradas " + EntryName(archive, plan, first) + L" e " +
                                EntryName(archive, plan, second) +
                                L" usam os mesmos dados dentro do arquivo, o que é típico de uma bomba zip");
        }
        if (!reach || r.end > reach->end) reach = &r;
    }
}

[[noreturn]] void RaiseSameFile(const ZipArchive& archive, const std::vector<PlannedEntry>& plan, size_t first,
                                size_t second) {
    const String& a = archive.Entries()[plan[first].index].centralName;
    const String& b = archive.Entries()[plan[second].index].centralName;
    if (a == b)
        throw EZipException(L"o arquivo tem duas entradas com o nome " + Quoted(a) +
                            L"; gere o arquivo zip novamente com uma só");
    throw EZipException(L"as entradas " + Quoted(a) + L" e " + Quoted(b) +
                        L" são o mesmo arquivo no Windows, que não distingue maiúsculas de minúsculas; gere o "
                        L"arquivo zip novamente com uma só");
}

// A name cannot be a file for one entry and a folder for another (a file "a" and "a/b.sql"),
// nor the file of two entries: one would silently replace the other. Names are compared as
// the file system compares them, without regard to case.
void CheckFilesAgainstFolders(const ZipArchive& archive, const std::vector<PlannedEntry>& plan,
                              const INameCase& names) {
    struct Use {
        bool folder;
        size_t entry;
    };
    std::unordered_map<String, Use> uses;
    auto use = [&](std::wstring_view path, bool folder, size_t entry) {
        const auto [it, added] = uses.emplace(names.Upper(path), Use{folder, entry});
        if (added || (folder && it->second.folder)) return;
        const size_t first = std::min(entry, it->second.entry);
        const size_t second = std::max(entry, it->second.entry);
        if (!folder && !it->second.folder) RaiseSameFile(archive, plan, first, second);
        throw EZipException(L"as entradas " + EntryName(archive, plan, first) + L" e " + EntryName(archive, plan, second) +
                            L" usam o nome " + Quoted(path) + L" tanto para um arquivo quanto para uma pasta");
    };
    for (size_t i = 0; i < plan.size(); ++i) {
        const String& path = plan[i].target.path;
        if (path.empty()) continue;
        for (size_t sep = path.find(L'\\'); sep != String::npos; sep = path.find(L'\\', sep + 1))
            use(std::wstring_view(path).substr(0, sep), true, i);
        use(path, plan[i].target.isFolder, i);
    }
}

// A link would be written as a text file holding its target, and then read as a script.
void CheckNotLink(const ZipEntryInfo& entry) {
    if (entry.IsSymbolicLink())
        throw EZipException(L"a entrada " + Quoted(entry.centralName) +
                            L" é um link simbólico, que não pode ser descompactado; gere o arquivo zip novamente sem ela");
}

}  // namespace

std::vector<PlannedEntry> PlanExtraction(ZipArchive& archive, const INameCase& names) {
    std::vector<PlannedEntry> plan;
    plan.reserve(archive.Entries().size());
    for (size_t i = 0; i < archive.Entries().size(); ++i) {
        const ZipEntryInfo& entry = archive.Entries()[i];
        CheckNotLink(entry);
        const ZipLocalEntry local = archive.ReadLocalHeader(entry);
        PlannedEntry planned;
        planned.index = i;
        planned.target = TargetOf(local.name);
        planned.dataOffset = local.dataOffset;
        // A folder entry's data, if any, is never written.
        if (!planned.target.isFolder) ZipArchive::CheckSupported(entry);
        plan.push_back(std::move(planned));
    }
    CheckDataRanges(archive, plan);
    CheckFilesAgainstFolders(archive, plan, names);
    return plan;
}

}  // namespace tarpelo::zip
