// Loading and querying the calibration description (Cali). Kelvix::init loads it on the
// application's thread; the chain's operators and the calibration manager query it later.

#include "imgproc/Cali.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <cwctype>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "imgproc/TemperatureEncoding.h"
#include "kelvix/SimpleXML.h"
#include "platform/HResult.h"
#include "platform/Strings.h"
#include "sdk/Log.h"

namespace {

// The function-local mutex is built on first use. It serializes only the calls to getInstance, not
// the record cache below.
std::mutex& instanceMutex() {
    static std::mutex mutex;
    return mutex;
}

// The records that someone holds, by serial; an entry whose record has gone is dropped on the
// next acquire.
std::map<int, std::weak_ptr<Cali>>& records() {
    // The map is allocated once and never freed, so it is not destroyed with other statics at exit
    // and acquire or held still find it during shutdown. Entries hold weak pointers, so the cache
    // never keeps a record alive by itself.
    static std::map<int, std::weak_ptr<Cali>>* held = new std::map<int, std::weak_ptr<Cali>>();
    return *held;
}

std::mutex& recordsMutex() {
    // The mutex is leaked like the map it guards, so the pair stays usable for as long as the
    // process runs.
    static std::mutex* mutex = new std::mutex();
    return *mutex;
}

void readU16(zol::SimpleXML& xml, const wchar_t* tag, std::uint16_t& field) {
    // The read starts from the field's current value, so a missing tag keeps the default. Values
    // outside 0..65535 wrap in the cast; for example, 70000 is stored as 4464.
    int v = field;
    if (xml.getInt(tag, &v)) {
        field = static_cast<std::uint16_t>(v);
    }
}

void readI32(zol::SimpleXML& xml, const wchar_t* tag, std::int32_t& field) {
    // A missing tag leaves the field as it was; there is no report of whether the tag was present.
    int v = field;
    if (xml.getInt(tag, &v)) {
        field = v;
    }
}

bool readF32(zol::SimpleXML& xml, const wchar_t* tag, float& field) {
    // The return value tells whether the tag supplied a value, which readRange uses to know which
    // limits the description gave.
    float v = field;
    if (xml.getFloat(tag, &v)) {
        field = v;
        return true;
    }
    return false;
}

bool readText(zol::SimpleXML& xml, const wchar_t* tag, std::wstring& out) {
    wchar_t* value = nullptr;
    // A missing tag and a null text from the reader both give false and leave out untouched.
    if (!xml.getString(tag, &value) || value == nullptr) {
        return false;
    }
    const std::unique_ptr<wchar_t[]> owned(value);  // the reader hands the text over
    out = owned.get();
    return true;
}

// An integer as "%i" reads it, in 64 bits: a value that 32 bits would wrap is seen as stated.
// False (out unchanged) when the element is missing or holds no number.
bool readWideInt(zol::SimpleXML& xml, const wchar_t* tag, long long& out) {
    std::wstring text;
    if (!readText(xml, tag, text)) {
        return false;
    }
    wchar_t* end = nullptr;
    // Base 0 accepts decimal, 0x-prefixed hexadecimal and 0-prefixed octal, as %i does; "0x1F"
    // gives 31. Magnitudes beyond long long saturate to its limits rather than wrapping.
    const long long v = std::wcstoll(text.c_str(), &end, 0);
    if (end == text.c_str()) {
        return false;
    }
    out = v;
    return true;
}

bool equalsNoCase(const std::wstring& a, const wchar_t* b) {
    // Lengths are compared first, then each character is folded separately with towlower, so no
    // folding that changes length is done.
    std::size_t n = std::wcslen(b);
    if (a.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (std::towlower(a[i]) != std::towlower(b[i])) {
            return false;
        }
    }
    return true;
}

void readMain(zol::SimpleXML& xml, CaliMain& m) {
    // Every key in Main is optional. A key that is left out keeps the value that resetToDefaults
    // or the constructor put in main.
    readU16(xml, L"TecA", m.TecA);
    readU16(xml, L"TecB", m.TecB);
    readU16(xml, L"TecC", m.TecC);
    readU16(xml, L"TecD", m.TecD);
    KLOG_DEBUG("Calibration data A: " << m.TecA << " B:" << m.TecB << " C:" << m.TecC
                                      << " D:" << m.TecD);
    readF32(xml, L"TempTEC_Step", m.TempTEC_Step);
    readF32(xml, L"TempTECOffset", m.TempTECOffset);
    readF32(xml, L"TempTECGain", m.TempTECGain);
    readF32(xml, L"TempFlagOffset", m.TempFlagOffset);
    readF32(xml, L"TempChipFactor", m.TempChipFactor);
    readF32(xml, L"TempChipOffset", m.TempChipOffset);
    readF32(xml, L"TempBoxOffset", m.TempBoxOffset);
    readF32(xml, L"TempOpticsOffset", m.TempOpticsOffset);
    readF32(xml, L"TempProcOffset", m.TempProcOffset);
    readF32(xml, L"TempHouseOffset", m.TempHouseOffset);
    readF32(xml, L"PifInOffset", m.PifInOffset);
    readF32(xml, L"PifInGain", m.PifInGain);
    readF32(xml, L"PifOutOffset", m.PifOutOffset);
    readF32(xml, L"PifOutGain", m.PifOutGain);
    // AddedOffset is narrowed to 16 signed bits inline, since the helpers only cover 16-bit
    // unsigned, 32-bit and float fields.
    int added = m.AddedOffset;
    if (xml.getInt(L"AddedOffset", &added)) {
        m.AddedOffset = static_cast<std::int16_t>(added);
    }
    readF32(xml, L"BindTempChipToTempFlagOffset", m.BindTempChipToTempFlagOffset);
    readU16(xml, L"FlagCycles", m.FlagCycles);
    readU16(xml, L"FlagCycles_Ignore", m.FlagCycles_Ignore);
    readF32(xml, L"AlphaLowTemp", m.AlphaLowTemp);
    readF32(xml, L"AlphaLowFactor", m.AlphaLowFactor);
}

// Far more than any camera's description lists; what lies beyond is not read, so that no
// description makes the completeness check (one file per range and frame rate) run long.
constexpr int kMaxOptics = 64;
constexpr int kMaxRanges = 32;
constexpr int kMaxFramerates = 16;

// Whether the description being read on this thread listed more than is read.
thread_local bool cutShort = false;

// The count of elements to read, at most `bound`; an ERROR line names the file beyond it.
int boundedCount(int count, int bound, const std::wstring& file, const char* what) {
    // This sets the thread-local cutShort flag, which load copies into cut. For example, 40
    // TemperatureRange elements return 32 and log one error, and the last 8 are never read.
    if (count > bound) {
        cutShort = true;
        KLOG_ERROR("Calibration file " << platform::toNarrowBounded(file.c_str(), 1023) << " lists "
                                       << count << " " << what << ", only the first " << bound
                                       << " are read");
        return bound;
    }
    return count;
}

// What a description states that no camera's data holds refuses the whole description, for
// the reader and for a download's check alike; keys left out keep their defaults.
constexpr long long kWidestFieldOfView = 360;  // degrees

std::string shown(float v) {
    // The stream's default precision gives six significant digits, so 1234567.0 is shown as
    // 1.23457e+06 in a refusal message.
    std::ostringstream text;
    text << v;
    return text.str();
}

// Reads one range; `refusal` receives the first entry no camera's data holds: a limit the
// images' temperature encoding cannot hold, or a lower limit not below the upper one.
void readRange(zol::SimpleXML& xml, CaliTempRange& r, const std::wstring& file,
               std::string& refusal) {
    readU16(xml, L"Fid", r.Fid);
    readU16(xml, L"Skim", r.Skim);
    float ext[2] = {0.0f, 0.0f};
    // List-initialization evaluates left to right, so the tags are read in this order. TempLo and
    // TempHi are written straight into r, while the extended limits go into the local ext array.
    const bool given[4] = {readF32(xml, L"TempLo", r.TempLo), readF32(xml, L"TempHi", r.TempHi),
                           xml.getFloat(L"TempLoExt", &ext[0]),
                           xml.getFloat(L"TempHiExt", &ext[1])};
    // The extended limits can only widen the base range. With TempLo -20, a TempLoExt of -40 gives
    // -40 and a TempLoExt of 0 gives -20; with no TempLoExt given, it equals TempLo.
    r.TempLoExt = given[2] ? std::min(r.TempLo, ext[0]) : r.TempLo;
    r.TempHiExt = given[3] ? std::max(r.TempHi, ext[1]) : r.TempHi;
    const float limits[4] = {r.TempLo, r.TempHi, ext[0], ext[1]};
    const char* const names[4] = {"TempLo", "TempHi", "TempLoExt", "TempHiExt"};
    // The span is found by decoding the two extreme 16-bit codes. The negated form of the test
    // below also refuses NaN, because every comparison with NaN is false.
    const float lowest = static_cast<float>(decodeTemperature(0, false));
    const float highest = static_cast<float>(decodeTemperature(0xFFFF, false));
    // Only the first limit that fails is recorded; the loop stops as soon as refusal is set.
    for (int i = 0; i < 4 && refusal.empty(); ++i) {
        if (given[i] && !(limits[i] >= lowest && limits[i] <= highest)) {
            refusal = std::string(names[i]) + " " + shown(limits[i]) + " is no temperature from " +
                      shown(lowest) + " to " + shown(highest) + " degC";
        }
    }
    // This check runs only when both limits were given, and equal limits are refused too; 100 and
    // 100 fail.
    if (refusal.empty() && given[0] && given[1] && !(r.TempLo < r.TempHi)) {
        refusal = "TempLo " + shown(r.TempLo) + " is not below TempHi " + shown(r.TempHi);
    }
    if (xml.openNode(L"Framerates")) {
        // The flag is set as soon as the element exists, even with no Framerate children.
        // findFramerate then answers -2 (rate not listed) instead of -1.
        r.hasFramerates = true;
        int count = boundedCount(xml.countNodes(L"Framerate"), kMaxFramerates, file, "frame rates");
        int from = 0;
        // When an element cannot be opened, or it has no FR, fr stays 0 and a 0 is still pushed.
        // This keeps framerates at exactly count entries in document order.
        for (int k = 0; k < count; ++k) {
            long long fr = 0;
            if (xml.openNodeAfter(L"Framerate", from)) {
                from = xml.getNodeEnd();
                readWideInt(xml, L"FR", fr);
                xml.closeNode();
            }
            // Reading goes on after a refusal so that the node opens and closes stay balanced.
            // load discards the whole record anyway.
            if (refusal.empty() && (fr < 0 || fr > 0xFFFF)) {
                // It would name another range's files.
                refusal = "frame rate " + std::to_string(fr) + " is not from 0 to 65535";
            }
            r.framerates.push_back(static_cast<std::uint16_t>(fr));
        }
        xml.closeNode();
    }
    readU16(xml, L"Decimal", r.Decimal);
    if (xml.openNode(L"TableParams")) {
        CaliTableParams& t = r.tableParams;
        // T1 and T3 are assigned only when their tags are present, so the zero start value never
        // reaches them. E1 and E3 start from their current values.
        int v = 0;
        if (xml.getInt(L"Normalize", &v)) {
            t.Normalize = v != 0;
        }
        v = 0;
        if (xml.getInt(L"T1", &v)) {
            t.T1 = v;
        }
        v = 0;
        if (xml.getInt(L"T3", &v)) {
            t.T3 = v;
        }
        v = t.E1;
        if (xml.getInt(L"E1", &v)) {
            t.E1 = static_cast<std::int16_t>(v);
        }
        v = t.E3;
        if (xml.getInt(L"E3", &v)) {
            t.E3 = static_cast<std::int16_t>(v);
        }
        float lambda = 0.0f;
        if (xml.getFloat(L"Lambda", &lambda)) {
            t.Lambda = lambda;
        }
        xml.closeNode();
    }
}

// Reads the optics; returns the first entry no camera's data holds, empty when none.
std::string readOptics(zol::SimpleXML& xml, std::vector<CaliOptics>& optics,
                       const std::wstring& file) {
    // The optics are cleared first. A description without Temperature/Optics therefore loads with
    // zero optics, not the single default one, and load still marks it loaded.
    optics.clear();
    xml.resetToRoot();
    std::string refusal;
    if (!xml.openNode(L"Temperature") || !xml.openNode(L"Optics")) {
        return refusal;
    }
    // Each element is sought from where the one before it ends, as an index would find it.
    int count = boundedCount(xml.countNodes(L"OpticsDef"), kMaxOptics, file, "optics");
    // Slots whose element cannot be found stay default-constructed, so indexes keep following
    // document order.
    optics.resize(static_cast<std::size_t>(count));
    int from = 0;
    for (int i = 0; i < count; ++i) {
        if (!xml.openNodeAfter(L"OpticsDef", from)) {
            // Nothing was opened here, so no closeNode is owed.
            continue;
        }
        from = xml.getNodeEnd();
        CaliOptics& o = optics[static_cast<std::size_t>(i)];
        // The label is 1-based, as in the refusal text.
        const std::string optic = "OpticsDef " + std::to_string(i + 1);
        // FOV is read in 64 bits, so a stated 4294967386 is refused instead of being seen as 90
        // after 32-bit wrapping. A missing FOV keeps the default.
        long long fov = o.FOV;
        if (readWideInt(xml, L"FOV", fov) && (fov < 0 || fov > kWidestFieldOfView) &&
            refusal.empty()) {
            // It would name another optic's files.
            refusal = optic + ": FOV " + std::to_string(fov) + " is no field of view from 0 to " +
                      std::to_string(kWidestFieldOfView) + " degrees";
        }
        o.FOV = static_cast<std::int32_t>(fov);
        readI32(xml, L"SerNo", o.SerNo);
        readText(xml, L"Text", o.Text);
        std::wstring spc;
        // The flag is true only for the text "true" in any letter case; a missing tag or any other
        // text gives false.
        o.SamplePointCali = readText(xml, L"SamplePointCali", spc) && equalsNoCase(spc, L"true");
        if (xml.openNode(L"TempRanges")) {
            int ranges = boundedCount(xml.countNodes(L"TemperatureRange"), kMaxRanges, file,
                                      "temperature ranges");
            o.ranges.resize(static_cast<std::size_t>(ranges));
            int rangeFrom = 0;
            for (int j = 0; j < ranges; ++j) {
                if (xml.openNodeAfter(L"TemperatureRange", rangeFrom)) {
                    rangeFrom = xml.getNodeEnd();
                    std::string why;
                    readRange(xml, o.ranges[static_cast<std::size_t>(j)], file, why);
                    // Across all optics only the first refusal is kept, prefixed with 1-based
                    // positions, such as "OpticsDef 2, TemperatureRange 3: TempLo ...".
                    if (!why.empty() && refusal.empty()) {
                        refusal =
                            optic + ", TemperatureRange " + std::to_string(j + 1) + ": " + why;
                    }
                    xml.closeNode();
                }
            }
            xml.closeNode();
        }
        xml.closeNode();
    }
    return refusal;
}

bool sameText(const std::wstring& a, const wchar_t* b) {
    // A null b compares as the empty string.
    return a == (b != nullptr ? b : L"");
}

}  // namespace

Cali* Cali::getInstance() {
    std::lock_guard<std::mutex> lock(instanceMutex());
    // The instance is created on the first call and never deleted, which lets held hand it out
    // through a shared_ptr with a no-op deleter.
    static Cali* instance = new Cali();
    return instance;
}

Cali::Cali() {
    // A record that has not been loaded still answers queries, with one default optic holding
    // three ranges.
    resetToDefaults();
}

std::shared_ptr<Cali> Cali::acquire(const wchar_t* directory, int serial, int* result) {
    std::lock_guard<std::mutex> lock(recordsMutex());
    auto& held = records();
    // Expired entries are pruned on every call, so the map only grows with serials whose records
    // are still held.
    for (auto it = held.begin(); it != held.end();) {
        it = it->second.expired() ? held.erase(it) : std::next(it);
    }
    if (result != nullptr) {
        *result = 0;
    }
    // A cached hit is returned without looking at directory. A second acquire for the same serial
    // from another directory gets the first record.
    auto found = held.find(serial);
    if (found != held.end()) {
        if (std::shared_ptr<Cali> record = found->second.lock()) {
            return record;
        }
    }
    // A failed read stores nothing, so the next acquire for that serial tries the file again.
    std::shared_ptr<Cali> record = read(directory, serial, result);
    if (record != nullptr) {
        held[serial] = record;
    }
    return record;
}

std::shared_ptr<Cali> Cali::read(const wchar_t* directory, int serial, int* result) {
    // Each call builds a fresh record that is not registered in records. Only acquire caches its
    // results.
    std::shared_ptr<Cali> record(new Cali());
    const int code = record->readXML(directory, serial);
    if (result != nullptr) {
        *result = code < 0 ? code : 0;
    }
    return code < 0 ? nullptr : record;
}

std::shared_ptr<Cali> Cali::held(int serial) {
    {
        std::lock_guard<std::mutex> lock(recordsMutex());
        auto found = records().find(serial);
        if (found != records().end()) {
            if (std::shared_ptr<Cali> record = found->second.lock()) {
                return record;
            }
        }
    }
    Cali* instance = getInstance();
    if (instance->isLoaded() && instance->getSerial() == serial) {
        // The singleton serves as a fallback only while it is loaded with the same serial.
        return std::shared_ptr<Cali>(instance, [](Cali*) {});  // never destroyed
    }
    return nullptr;
}

void Cali::resetToDefaults() {
    // There is no lock here. Callers either hold mutex (readXML, load) or own the object alone
    // (the constructor).
    main = CaliMain{};
    optics.assign(1, CaliOptics{});
    const float defaults[3][2] = {{-20.0f, 100.0f}, {0.0f, 250.0f}, {150.0f, 900.0f}};
    for (const auto& d : defaults) {
        CaliTempRange r;
        r.TempLo = d[0];
        r.TempHi = d[1];
        optics[0].ranges.push_back(r);
    }
    loaded = false;
    cut = false;
    serial = -1;
}

int Cali::readXML(const wchar_t* directory, int newSerial) {
    std::lock_guard<std::mutex> lock(mutex);
    // If the same serial is already loaded, it returns 0 without touching the disk.
    if (loaded && serial == newSerial) {
        KLOG_DEBUG("Calibration XML file already loaded.");
        return 0;
    }
    if (loaded) {
        KLOG_DEBUG("Serial number has changed (" << newSerial << "), reload Calibration XML.");
        // The reset before a reload keeps values from the previous file out of keys the new file
        // omits.
        resetToDefaults();
    }
    std::wstring name = L"Cali-" + std::to_wstring(newSerial);
    KLOG_DEBUG("Calibration directory path: " << platform::toNarrowBounded(directory, 1023));
    KLOG_DEBUG("Calibration file name: " << platform::toNarrow(name) << ".xml");

    auto xml = std::make_unique<zol::SimpleXML>();
    // If the open fails, the record stays at defaults with loaded false. E_ACCESSDENIED and E_FAIL
    // are negative, so read returns null for both.
    if (!xml->openCaliFile(directory, name.c_str())) {
        return E_ACCESSDENIED;
    }
    const std::string refusal = load(*xml, newSerial, name + L".xml");
    if (!refusal.empty()) {
        KLOG_ERROR("Calibration file " << platform::toNarrow(name) << ".xml refused: " << refusal);
        return E_FAIL;
    }
    return 0;
}

std::shared_ptr<Cali> Cali::readFile(const std::wstring& path, std::string* refusal) {
    // A record from any path is loaded with serial -1 and never enters the cache. The path's root
    // element must be CaliData.
    std::shared_ptr<Cali> record(new Cali());
    auto xml = std::make_unique<zol::SimpleXML>();
    if (!xml->open(path.c_str(), L"CaliData")) {
        // If the file cannot be opened, null is returned and *refusal is left as it was, so an
        // unchanged refusal does not by itself mean success.
        return nullptr;
    }
    // load writes the fields without locking, so the record's mutex is held around it as readXML
    // does.
    std::lock_guard<std::mutex> lock(record->mutex);
    const std::string why = record->load(*xml, -1, path);
    if (refusal != nullptr) {
        *refusal = why;
    }
    return why.empty() ? record : nullptr;
}

std::string Cali::load(zol::SimpleXML& xml, int newSerial, const std::wstring& file) {
    // Main is read first. readOptics then calls resetToRoot, so where Main leaves the reader does
    // not matter.
    if (xml.openNode(L"Main")) {
        readMain(xml, main);
        xml.closeNode();
    }
    // cutShort is thread-local and outlives a load, so it must be cleared before each read.
    cutShort = false;
    const std::string refusal = readOptics(xml, optics, file);
    if (!refusal.empty()) {
        // A refusal also discards the Main values just read; the record is back to defaults,
        // unloaded, with serial -1.
        resetToDefaults();
        return refusal;
    }
    cut = cutShort;
    loaded = true;
    serial = newSerial;
    return refusal;
}

bool Cali::wasCut() const {
    // The getters lock because readXML may reload the record on another thread.
    std::lock_guard<std::mutex> lock(mutex);
    return cut;
}

bool Cali::isLoaded() const {
    std::lock_guard<std::mutex> lock(mutex);
    return loaded;
}

int Cali::getSerial() const {
    std::lock_guard<std::mutex> lock(mutex);
    return serial;
}

CaliMain Cali::getMain() const {
    std::lock_guard<std::mutex> lock(mutex);
    // A copy is returned, so the caller keeps a consistent snapshot across a later reload.
    return main;
}

int Cali::getOpticsCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(optics.size());
}

bool Cali::getOpticsData(int index, CaliOptics* out) const {
    std::lock_guard<std::mutex> lock(mutex);
    // A null out or an index outside 0..count-1 returns false and copies nothing.
    if (out == nullptr || index < 0 || index >= static_cast<int>(optics.size())) {
        return false;
    }
    *out = optics[static_cast<std::size_t>(index)];
    return true;
}

// The caller must hold mutex. FOV and text must match exactly, with letter case, and the first
// duplicate wins.
int Cali::findOpticsLocked(const CaliOpticsKey& key) const {
    for (std::size_t i = 0; i < optics.size(); ++i) {
        if (optics[i].FOV == key.FOV && optics[i].Text == key.text) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int Cali::findOptics(const CaliOpticsKey& key) const {
    std::lock_guard<std::mutex> lock(mutex);
    return findOpticsLocked(key);
}

int Cali::findOpticsIndex(int fov, const wchar_t* text) const {
    std::lock_guard<std::mutex> lock(mutex);
    bool noText = text == nullptr || text[0] == L'\0';
    for (std::size_t i = 0; i < optics.size(); ++i) {
        const CaliOptics& o = optics[i];
        // This lookup is looser than findOptics: an optic without text, or a query without text,
        // matches any text with the same FOV. With optics {90,"A"} and {90,""}, a query for
        // (90,"B") gives 1 and (90,null) gives 0.
        if (o.FOV == fov && (o.Text.empty() || noText || sameText(o.Text, text))) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool Cali::getOptics(int index, CaliOpticsKey* out) const {
    std::lock_guard<std::mutex> lock(mutex);
    if (out == nullptr || index < 0 || index >= static_cast<int>(optics.size())) {
        return false;
    }
    out->FOV = optics[static_cast<std::size_t>(index)].FOV;
    out->text = optics[static_cast<std::size_t>(index)].Text;
    return true;
}

int Cali::findTempRangeLocked(const CaliOpticsKey& key, float tMin, float tMax) const {
    int o = findOpticsLocked(key);
    if (o < 0) {
        return -1;
    }
    const std::vector<CaliTempRange>& ranges = optics[static_cast<std::size_t>(o)].ranges;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // Floats are compared for exact equality, so callers must pass the stored limits, for
        // example from getTempRange. 0..250 matches only 0.0f and 250.0f.
        if (ranges[i].TempLo == tMin && ranges[i].TempHi == tMax) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int Cali::findTempRange(int fov, const wchar_t* text, float tMin, float tMax) const {
    std::lock_guard<std::mutex> lock(mutex);
    // A null text becomes the empty key, which matches only optics whose Text is empty.
    return findTempRangeLocked({fov, text != nullptr ? text : L""}, tMin, tMax);
}

int Cali::getTempRangeCount(const CaliOpticsKey& key) const {
    std::lock_guard<std::mutex> lock(mutex);
    int o = findOpticsLocked(key);
    // It returns -1 for an unknown optic, apart from 0 for an optic that has no ranges.
    return o < 0 ? o : static_cast<int>(optics[static_cast<std::size_t>(o)].ranges.size());
}

int Cali::findTempRangeIndex(const CaliOpticsKey& key, const CaliTempPair& range) const {
    std::lock_guard<std::mutex> lock(mutex);
    return findTempRangeLocked(key, range.lo, range.hi);
}

bool Cali::getTempRangeData(const CaliOpticsKey& key, int index, CaliTempRange* out) const {
    std::lock_guard<std::mutex> lock(mutex);
    int o = findOpticsLocked(key);
    if (out == nullptr || o < 0) {
        return false;
    }
    const std::vector<CaliTempRange>& ranges = optics[static_cast<std::size_t>(o)].ranges;
    if (index < 0 || index >= static_cast<int>(ranges.size())) {
        return false;
    }
    *out = ranges[static_cast<std::size_t>(index)];
    return true;
}

bool Cali::getTempRange(const CaliOpticsKey& key, int index, CaliTempPair* out) const {
    CaliTempRange r;
    // The lock is taken once, inside getTempRangeData.
    if (out == nullptr || !getTempRangeData(key, index, &r)) {
        return false;
    }
    *out = {r.TempLo, r.TempHi};
    return true;
}

bool Cali::getTempRangeExt(const CaliOpticsKey& key, int index, CaliTempPair* out) const {
    CaliTempRange r;
    if (out == nullptr || !getTempRangeData(key, index, &r)) {
        return false;
    }
    *out = {r.TempLoExt, r.TempHiExt};
    return true;
}

// The result is -1 for an unknown range or when there is no Framerates element, -2 when the rate
// is not listed, and otherwise the index of the rate.
int Cali::findFramerate(int fov, const wchar_t* text, float tMin, float tMax, int rate) const {
    std::lock_guard<std::mutex> lock(mutex);
    CaliOpticsKey key{fov, text != nullptr ? text : L""};
    int r = findTempRangeLocked(key, tMin, tMax);
    if (r < 0) {
        return -1;
    }
    // The second findOpticsLocked gives the same index as the one inside findTempRangeLocked,
    // because mutex is held throughout.
    const CaliTempRange& range =
        optics[static_cast<std::size_t>(findOpticsLocked(key))].ranges[static_cast<std::size_t>(r)];
    if (!range.hasFramerates) {
        return -1;
    }
    for (std::size_t i = 0; i < range.framerates.size(); ++i) {
        // rate is compared after conversion to 16 bits.
        if (range.framerates[i] == static_cast<std::uint16_t>(rate)) {
            return static_cast<int>(i);
        }
    }
    return -2;
}

std::uint16_t Cali::getFramerate(const CaliOpticsKey& key, const CaliTempPair& range,
                                 int index) const {
    std::lock_guard<std::mutex> lock(mutex);
    int r = findTempRangeLocked(key, range.lo, range.hi);
    if (r < 0) {
        return 0;
    }
    const CaliTempRange& found =
        optics[static_cast<std::size_t>(findOpticsLocked(key))].ranges[static_cast<std::size_t>(r)];
    // Every failure returns 0, so a listed rate of 0 cannot be told apart from a miss.
    if (!found.hasFramerates || index < 0 || index >= static_cast<int>(found.framerates.size())) {
        return 0;
    }
    return found.framerates[static_cast<std::size_t>(index)];
}

bool Cali::makeFileName(int serial, int fov, const wchar_t* text, float tMin, float tMax, int rate,
                        wchar_t* buffer, std::size_t length) {
    if (buffer == nullptr || length == 0) {
        return false;
    }
    // An empty text is treated like null, so no "-" separator is added for it.
    bool hasText = text != nullptr && text[0] != L'\0';
    wchar_t rateText[16] = L"";
    if (rate != 0) {
        // A rate of 0 omits the suffix. Sixteen wide characters hold "-" and any int.
        std::swprintf(rateText, 16, L"-%i", rate);
    }
    // The layout is serial-fov[-text]-lo-hi[-rate]: serial 1234, fov 90, text "A", tMin 100, tMax
    // 250, rate 32 give "1234-90-A-" followed by both limits and "-32". A negative limit gets a
    // leading M before truncToInt32 of its magnitude.
    int n = std::swprintf(buffer, length, L"%i-%i%ls%ls-%ls%i-%ls%i%ls", serial, fov,
                          hasText ? L"-" : L"", hasText ? text : L"", tMin < 0 ? L"M" : L"",
                          truncToInt32(std::fabs(tMin)), tMax < 0 ? L"M" : L"",
                          truncToInt32(std::fabs(tMax)), rateText);
    if (n < 0) {
        buffer[0] = L'\0';  // did not fit
        return false;
    }
    // A zero-length result also counts as failure.
    return n > 0;
}
