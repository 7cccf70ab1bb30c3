/*
 * Tests the JSON getters, the depth-bounded parser and the vzJSON calls by feeding them literal
 * documents and comparing values or printed text. Getter cases borrow a tree from a scoped owner
 * that deletes it, while the vzJSON cases delete their trees by hand and release printed text with
 * free(). The depth cases run on a separate thread, which collects results for the main thread to
 * compare after the join. Allocation hooks and the numeric locale are state shared by the process,
 * so the cases that change them put them back before later ones run.
 */
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "zep/util/zep_json.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_thread.h"
#include "zep_link.h"

using zep_test::TempDir;

namespace {

// Owns one parsed tree for the length of a scope. A text that does not parse is recorded as a
// failure, but the test goes on with a null root. Copying is deleted because two owners would
// delete the same tree.
struct Json {
    explicit Json(const char *text) : root(cJSON_Parse(text)) { EXPECT_NE(root, nullptr) << text; }
    ~Json() { cJSON_Delete(root); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    cJSON *root;
};

} // namespace

// Separates "no usable value" from "text without a number". A missing key, null, a boolean or an
// array gives -1, whereas a string is read up to its first non-digit, so "x1" and "" give 0 and "
// -42abc" gives -42. Text too large for 32 bits stops at INT32_MAX, and 12.9 loses its fraction.
// Keys match whatever their case.
TEST(JsonGetters, IntTable) {
    struct Case {
        const char *doc;
        int32_t expected;
    } cases[] = {
        {R"({"udpport":"8000"})", 8000},
        {R"({"udpport":8000})", 8000},
        {R"({"UDPPORT":8000})", 8000},
        {R"({"udpport":"x1"})", 0},
        {R"({"udpport":true})", -1},
        {R"({})", -1},
        {R"({"udpport":null})", -1},
        {R"({"udpport":[1]})", -1},
        {R"({"udpport":"  -42abc"})", -42},
        {R"({"udpport":"+7"})", 7},
        {R"({"udpport":"99999999999"})", INT32_MAX},
        {R"({"udpport":""})", 0},
        {R"({"udpport":12.9})", 12},
    };
    for (const auto &c : cases) {
        Json j(c.doc);
        EXPECT_EQ(zep_json_get_int(j.root, "udpport"), c.expected) << c.doc;
    }
    // A null object or a null key gives the same -1 as a missing entry, so callers cannot tell
    // these apart.
    EXPECT_EQ(zep_json_get_int(nullptr, "udpport"), -1);
    Json j(R"({"udpport":1})");
    EXPECT_EQ(zep_json_get_int(j.root, nullptr), -1);
}

// Only a missing key gives the default of true. Once the key is present, anything but a JSON true
// reads as false, including 1 and the string "true".
TEST(JsonGetters, BoolTable) {
    struct Case {
        const char *doc;
        bool expected;
    } cases[] = {
        {R"({})", true},
        {R"({"transferlog":false})", false},
        {R"({"transferlog":true})", true},
        {R"({"TransferLog":false})", false},
        {R"({"transferlog":0})", false},
        {R"({"transferlog":1})", false},
        {R"({"transferlog":"true"})", false},
    };
    for (const auto &c : cases) {
        Json j(c.doc);
        EXPECT_EQ(zep_json_get_bool(j.root, "transferlog"), c.expected) << c.doc;
    }
}

// Elements follow the rules of the integer getter: "7" gives 7, "z9" gives 0, true and null give
// -1. An index below zero or past the end, a missing key and a value that is not an array give -1
// as well.
TEST(JsonGetters, ArrayIntTable) {
    Json j(R"({"extconv":[3,"7",true,null,"z9"],"notarray":5})");
    struct Case {
        const char *key;
        int32_t index;
        int32_t expected;
    } cases[] = {
        {"extconv", 0, 3},  {"extconv", 1, 7},   {"extconv", 2, -1}, {"extconv", 3, -1}, {"extconv", 4, 0},
        {"extconv", 5, -1}, {"extconv", -1, -1}, {"EXTCONV", 1, 7},  {"missing", 0, -1}, {"notarray", 0, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(zep_json_get_array_int(j.root, c.key, c.index), c.expected) << c.key << "[" << c.index << "]";
    // Two elements make index 2 the first one past the end, the nearest miss a bounds check has to
    // catch.
    Json k(R"({"extconv":[3,"7"]})");
    EXPECT_EQ(zep_json_get_array_int(k.root, "extconv", 2), -1);
}

// A null return means nothing was copied: a number under the key, or no such key, leaves the
// caller's buffer as it was.
TEST(JsonGetters, StringCopiesCutAndLeavesBufferOnMismatch) {
    Json num(R"({"id":123})");
    char buf[16] = "untouched";
    EXPECT_EQ(zep_json_get_string(num.root, "id", buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(zep_json_get_string(num.root, "other", buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(buf, "untouched");

    Json str(R"({"id":"abcdef"})");
    char small[8];
    // The filler shows how far the copy writes. With a size of 4, "abcdef" becomes "abc" and a
    // terminator in small[3], so small[4] must still hold 'z' although the array is longer.
    memset(small, 'z', sizeof(small));
    EXPECT_EQ(zep_json_get_string(str.root, "id", small, 4), small);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(small[4], 'z');
    EXPECT_EQ(zep_json_get_string(str.root, "ID", buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "abcdef");
    // With no room for even a terminator, or no buffer at all, the call reports null instead of
    // writing.
    EXPECT_EQ(zep_json_get_string(str.root, "id", buf, 0), nullptr);
    EXPECT_EQ(zep_json_get_string(str.root, "id", nullptr, 8), nullptr);
    // The getters never change the document.
    char *printed = cJSON_PrintUnformatted(str.root);
    EXPECT_STREQ(printed, R"({"id":"abcdef"})");
    cJSON_free(printed);
}

namespace {

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// Both helpers return text nested exactly depth levels: arrays(2) is "[[]]" and objects(2) is
// {"a":{"a":1}}, whose innermost number adds no level.
std::string arrays(int depth) { return repeat("[", depth) + repeat("]", depth); }
std::string objects(int depth) { return repeat("{\"a\":", depth) + "1" + repeat("}", depth); }

// One text for the parser; taken says whether it must be accepted, and what names the case in
// failure messages.
struct ParseCase {
    const char *what;
    std::string text;
    bool taken;
};

// Each text parsed as network input is, through zep_json_parse on a thread
// started as the modules start theirs; the result's printed form, or
// "refused".
struct ParseOnModuleThread {
    // Borrowed from the test, which keeps the list alive until the thread has been joined.
    const std::vector<ParseCase> *cases;
    std::vector<std::string> got;
    static void *run(void *arg) {
        auto *p = static_cast<ParseOnModuleThread *>(arg);
        for (const auto &c : *p->cases) {
            // The length goes with the pointer, so the end of the text does not depend on a
            // terminator. A refused text leaves both j and printed null, which the two release
            // calls below accept.
            cJSON *j = zep_json_parse(c.text.data(), c.text.size());
            char *printed = j ? cJSON_PrintUnformatted(j) : nullptr;
            p->got.push_back(printed ? printed : "refused");
            cJSON_free(printed);
            cJSON_Delete(j);
        }
        return nullptr;
    }
};

} // namespace

// Nesting up to the bound is parsed as cJSON parses it; one level more is
// refused like text that is not JSON, however deep, without recursing.
TEST(JsonParse, RefusesNestingPastTheBoundAndNothingElse) {
    const int max = ZEP_JSON_MAX_DEPTH;
    // The 200 brackets inside the string must not count as nesting. The escaped quote keeps the
    // string open, so the "]" after it is text too. Outside the string there are the object and
    // max - 1 arrays, exactly max levels, so the text is accepted.
    const std::string in_string = "{\"s\":\"" + repeat("[{", 100) + "\\\"]\",\"t\":" + arrays(max - 1) + "}";
    // The refused cases sit just past the bound or far beyond it. In the mixed case an even bound
    // gives one outer object plus max / 2 pairs of array and object, max + 1 levels. In the
    // escaped backslash case the string ends after two backslashes; taking the second one for the
    // escape of the quote would hide the arrays that follow. Brackets after a finished value do
    // not count, hence the accepted texts with 1000 of them at the end.
    const std::vector<ParseCase> cases = {
        {"arrays at the bound", arrays(max), true},
        {"arrays one past", arrays(max + 1), false},
        {"objects at the bound", objects(max), true},
        {"objects one past", objects(max + 1), false},
        {"mixed one past", "{\"x\":" + repeat("[{\"y\":", max / 2) + "0" + repeat("}]", max / 2) + "}", false},
        {"gateway answer shape", R"({"stun":{"ipv4":"1.2.3.4","port":3478},"extconv":[1,"2",3]})", true},
        {"brackets inside a string, escaped quote", in_string, true},
        {"escaped backslash ends the string", "[\"\\\\\"," + arrays(max) + "]", false},
        {"byte-order mark and white space first", "\xEF\xBB\xBF \r\n\t" + arrays(max + 1), false},
        {"what follows the value is not read", "{\"a\":1} " + repeat("[", 1000), true},
        {"a scalar value nests nothing", "\"x\" " + repeat("[", 1000), true},
        {"unclosed, 1000 deep", repeat("[", 1000), false},
        {"unclosed objects, 1000 deep", repeat("{\"a\":", 1000), false},
        {"unclosed, 100000 deep", repeat("[", 100000), false},
        {"not JSON", "not json", false},
        {"empty", "", false},
    };
    ParseOnModuleThread p{&cases, {}};
    pthread_t t;
    ASSERT_EQ(zep_thread_start(&t, ParseOnModuleThread::run, &p, ZEP_THREAD_STACK_DEFAULT, "%d%s", ZEP_LOG_ERROR), 0);
    // The thread appends to p.got without a lock, so the results may be read only after the join.
    pthread_join(t, nullptr);
    ASSERT_EQ(p.got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        const auto &c = cases[i];
        std::string want = "refused";
        if (c.taken) {
            // For accepted texts the expected form comes from cJSON itself, which shows that the
            // depth check leaves the parsed result unchanged.
            cJSON *j = cJSON_ParseWithLength(c.text.data(), c.text.size());
            ASSERT_NE(j, nullptr) << c.what;
            char *printed = cJSON_PrintUnformatted(j);
            want = printed;
            cJSON_free(printed);
            cJSON_Delete(j);
        }
        EXPECT_EQ(p.got[i], want) << c.what;
    }
    // Only the given length is read.
    std::string cut = arrays(max) + repeat("[", 100);
    // arrays(max) is max opening and max closing brackets, so 2 * max bytes end exactly at its
    // last bracket and the 100 extra ones lie outside the given length.
    cJSON *j = zep_json_parse(cut.data(), static_cast<size_t>(2 * max));
    EXPECT_NE(j, nullptr);
    cJSON_Delete(j);
    EXPECT_EQ(zep_json_parse(nullptr, 4), nullptr);
}

// The macros come from the header at compile time and cJSON_Version() from the linked library, so
// a header and library that do not match fail here too.
TEST(VzJson, VersionIsTheJsonLibrarysVersion) {
    char expected[32];
    snprintf(expected, sizeof(expected), "%i.%i.%i", CJSON_VERSION_MAJOR, CJSON_VERSION_MINOR, CJSON_VERSION_PATCH);
    EXPECT_STREQ(vzJSON_Version(), expected);
    EXPECT_STREQ(vzJSON_Version(), cJSON_Version());
}

// Items added to a tree belong to it, so deleting root frees them all; only detached items and
// printed text need a release of their own.
TEST(VzJson, BuildParsePrintRoundTrip) {
    vzJSON *root = vzJSON_CreateObject();
    ASSERT_NE(root, nullptr);
    vzJSON_AddItemToObject(root, "n", vzJSON_CreateNumber(42));
    vzJSON_AddItemToObjectCS(root, "s", vzJSON_CreateString("x"));
    vzJSON_AddItemToObject(root, "t", vzJSON_CreateTrue());
    vzJSON_AddItemToObject(root, "f", vzJSON_CreateFalse());
    vzJSON_AddItemToObject(root, "z", vzJSON_CreateNull());
    vzJSON_AddItemToObject(root, "b", vzJSON_CreateBool(1));
    vzJSON_AddItemToObject(root, "r", vzJSON_CreateRaw("[1]"));
    const int ints[] = {1, 2, 3};
    // The array goes from [1,2,3] to [1,2,3,4], [0,1,2,3,4], [0,9,2,3,4] and [0,9,3,4], which has
    // the four elements checked below. Detaching the leading 0 leaves the [9,3,4] seen in the
    // printed text.
    vzJSON *arr = vzJSON_CreateIntArray(ints, 3);
    vzJSON_AddItemToObject(root, "a", arr);
    vzJSON_AddItemToArray(arr, vzJSON_CreateNumber(4));
    vzJSON_InsertItemInArray(arr, 0, vzJSON_CreateNumber(0));
    vzJSON_ReplaceItemInArray(arr, 1, vzJSON_CreateNumber(9));
    vzJSON_DeleteItemFromArray(arr, 2);
    EXPECT_EQ(vzJSON_GetArraySize(arr), 4);
    // Detaching hands the item back to the caller, who must delete it; deleting root no longer
    // reaches it.
    vzJSON *detached = vzJSON_DetachItemFromArray(arr, 0);
    ASSERT_NE(detached, nullptr);
    EXPECT_EQ(detached->valueint, 0);
    vzJSON_Delete(detached);

    char *text = vzJSON_PrintUnformatted(root);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, R"({"n":42,"s":"x","t":true,"f":false,"z":null,"b":true,"r":[1],"a":[9,3,4]})");
    vzJSON *parsed = vzJSON_Parse(text);
    free(text);
    ASSERT_NE(parsed, nullptr);
    EXPECT_TRUE(vzJSON_IsObject(parsed));
    // The plain lookup ignores case and finds "n" under "N"; the case-sensitive one does not.
    EXPECT_TRUE(vzJSON_IsNumber(vzJSON_GetObjectItem(parsed, "N")));
    EXPECT_EQ(vzJSON_GetObjectItemCaseSensitive(parsed, "N"), nullptr);
    EXPECT_TRUE(vzJSON_HasObjectItem(parsed, "s"));
    EXPECT_TRUE(vzJSON_IsString(vzJSON_GetObjectItem(parsed, "s")));
    EXPECT_TRUE(vzJSON_IsTrue(vzJSON_GetObjectItem(parsed, "t")));
    EXPECT_TRUE(vzJSON_IsFalse(vzJSON_GetObjectItem(parsed, "f")));
    EXPECT_TRUE(vzJSON_IsBool(vzJSON_GetObjectItem(parsed, "f")));
    EXPECT_TRUE(vzJSON_IsNull(vzJSON_GetObjectItem(parsed, "z")));
    // Raw text is printed as it stands, so "[1]" comes back from parsing as a real array. Only the
    // item in the tree built by hand is still raw.
    EXPECT_TRUE(vzJSON_IsArray(vzJSON_GetObjectItem(parsed, "r")));
    EXPECT_FALSE(vzJSON_IsRaw(vzJSON_GetObjectItem(parsed, "r")));
    EXPECT_TRUE(vzJSON_IsRaw(vzJSON_GetObjectItem(root, "r")));
    EXPECT_FALSE(vzJSON_IsInvalid(parsed));
    EXPECT_EQ(vzJSON_GetArrayItem(vzJSON_GetObjectItem(parsed, "a"), 2)->valueint, 4);
    // The low byte holds the kind of the item; cJSON keeps flags for references and constant keys
    // in the bits above it.
    EXPECT_EQ(vzJSON_GetObjectItem(parsed, "n")->type & 0xFF, vzJSON_Number);

    // The second argument asks for a deep copy, so the edits below leave parsed alone.
    vzJSON *dup = vzJSON_Duplicate(parsed, 1);
    vzJSON_ReplaceItemInObject(dup, "n", vzJSON_CreateNumber(7));
    vzJSON_SetNumberHelper(vzJSON_GetObjectItem(dup, "n"), 8);
    EXPECT_EQ(vzJSON_GetObjectItem(dup, "n")->valueint, 8);
    vzJSON_DeleteItemFromObject(dup, "s");
    EXPECT_FALSE(vzJSON_HasObjectItem(dup, "s"));
    vzJSON *t = vzJSON_DetachItemFromObject(dup, "t");
    ASSERT_NE(t, nullptr);
    // A reference is a new node that does not own the item it refers to. Deleting dup therefore
    // leaves t to be deleted separately, and t must outlive both references.
    vzJSON_AddItemReferenceToObject(dup, "tref", t);
    vzJSON_AddItemReferenceToArray(vzJSON_GetObjectItem(dup, "a"), t);
    char *dtext = vzJSON_PrintUnformatted(dup);
    EXPECT_STREQ(dtext, R"({"n":8,"f":false,"z":null,"b":true,"r":[1],"a":[9,3,4,true],"tref":true})");
    free(dtext);
    vzJSON_Delete(dup);
    vzJSON_Delete(t);
    vzJSON_Delete(parsed);
    vzJSON_Delete(root);
}

TEST(VzJson, ArraysPrintingVariantsMinifyAndErrors) {
    const float fl[] = {0.5f, 1.5f};
    const double db[] = {2.25};
    const char *strs[] = {"a", "b"};
    vzJSON *root = vzJSON_CreateArray();
    vzJSON_AddItemToArray(root, vzJSON_CreateFloatArray(fl, 2));
    vzJSON_AddItemToArray(root, vzJSON_CreateDoubleArray(db, 1));
    vzJSON_AddItemToArray(root, vzJSON_CreateStringArray(strs, 2));
    char *u = vzJSON_PrintUnformatted(root);
    EXPECT_STREQ(u, R"([[0.5,1.5],[2.25],["a","b"]])");
    // A starting size of 4 is shorter than the text, so the buffer has to grow while printing.
    char *b = vzJSON_PrintBuffered(root, 4, 0);
    EXPECT_STREQ(b, u);
    char *f = vzJSON_Print(root);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f, R"([[0.5, 1.5], [2.25], ["a", "b"]])");
    std::string copy = f;
    // Minifying shortens the text in place, hence the copy. The std::string keeps its old size, so
    // the comparison reads it through c_str() up to the new terminator.
    vzJSON_Minify(copy.data());
    EXPECT_STREQ(copy.c_str(), u);
    char pre[64];
    EXPECT_TRUE(vzJSON_PrintPreallocated(root, pre, sizeof(pre), 0));
    EXPECT_STREQ(pre, u);
    char tiny[4];
    EXPECT_FALSE(vzJSON_PrintPreallocated(root, tiny, sizeof(tiny), 0));
    free(u);
    free(b);
    free(f);
    vzJSON_Delete(root);

    const char *end = nullptr;
    // The last argument decides about text after the value: 0 accepts it and sets end to where the
    // value stopped, 1 refuses the same text.
    vzJSON *p = vzJSON_ParseWithOpts("{\"a\":1} tail", &end, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(end, " tail");
    vzJSON_Delete(p);
    EXPECT_EQ(vzJSON_ParseWithOpts("{\"a\":1} tail", &end, 1), nullptr);
    EXPECT_EQ(vzJSON_Parse("{\"a\": }"), nullptr);
    EXPECT_NE(vzJSON_GetErrorPtr(), nullptr);
}

namespace {
int g_hook_allocs = 0;
int g_hook_frees = 0;
void *counting_malloc(size_t n) {
    g_hook_allocs++;
    return malloc(n);
}
void counting_free(void *p) {
    // Freeing null releases nothing, so it is left out to keep the count comparable with the
    // allocations.
    if (p != nullptr) g_hook_frees++;
    free(p);
}
} // namespace

// Hooks set through vzJSON must also serve plain cJSON calls. Once the tree is deleted, as many
// blocks have been freed as were allocated.
TEST(VzJson, HooksAlsoServeTheLibrarysOwnParsing) {
    vzJSON_Hooks hooks = {counting_malloc, counting_free};
    vzJSON_InitHooks(&hooks);
    cJSON *own = cJSON_Parse(R"({"udpport":"8000"})");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(zep_json_get_int(own, "udpport"), 8000);
    cJSON_Delete(own);
    EXPECT_GT(g_hook_allocs, 0);
    EXPECT_EQ(g_hook_frees, g_hook_allocs);
    // Null hooks bring back the default allocators; the parse below must then leave the counter
    // where it was.
    vzJSON_InitHooks(nullptr);
    int before = g_hook_allocs;
    vzJSON_Delete(vzJSON_Parse("[1]"));
    EXPECT_EQ(g_hook_allocs, before);
}

// glibc keeps the search path it builds from LOCPATH in setlocale for the
// process's life; the leak checker must not count that as ours.
extern "C" __attribute__((visibility("default"), used)) const char *__lsan_default_suppressions() {
    return "leak:__argz_add_sep\n";
}

namespace {

// Makes a locale with decimal commas available: an installed one, or one
// compiled into dir with localedef (found through LOCPATH). Returns its name.
std::string comma_locale(const std::string &dir) {
    const char *installed[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"};
    for (const char *name : installed) {
        // A successful call leaves that locale active, and the caller relies on this. The decimal
        // point is checked too, since a locale's name alone does not prove that it uses a comma.
        if (setlocale(LC_NUMERIC, name) != nullptr && strcmp(localeconv()->decimal_point, ",") == 0) return name;
    }
    setlocale(LC_NUMERIC, "C");
    std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir + "/de_DE.UTF-8' >/dev/null 2>&1";
    int rc = system(cmd.c_str());
    if (rc != 0 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return "";
    // Has to be set before the next setlocale, which finds the compiled locale through it; the
    // caller's newlocale needs it as well.
    setenv("LOCPATH", dir.c_str(), 1);
    if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr || strcmp(localeconv()->decimal_point, ",") != 0) return "";
    return "de_DE.UTF-8";
}

// Checks parsing and all three ways of printing under whatever locale is active. With a decimal
// comma in force, strtod would stop at the dot in "1.5" and printf would write "1,5". The exponent
// form -3.75e2 prints as -375.
void expect_dot_numbers() {
    vzJSON *n = vzJSON_Parse("1.5");
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(vzJSON_IsNumber(n));
    EXPECT_DOUBLE_EQ(n->valuedouble, 1.5);
    char *text = vzJSON_Print(n);
    EXPECT_STREQ(text, "1.5");
    free(text);
    vzJSON_Delete(n);
    vzJSON *obj = vzJSON_Parse(R"({"v":[0.25,-3.75e2]})");
    ASSERT_NE(obj, nullptr);
    char *u = vzJSON_PrintUnformatted(obj);
    EXPECT_STREQ(u, R"({"v":[0.25,-375]})");
    free(u);
    char pre[64];
    EXPECT_TRUE(vzJSON_PrintPreallocated(obj, pre, sizeof(pre), 0));
    EXPECT_STREQ(pre, R"({"v":[0.25,-375]})");
    vzJSON_Delete(obj);
}

} // namespace

TEST(VzJson, DecimalPointIsADotUnderACommaLocale) {
    TempDir dir;
    std::string name = comma_locale(dir.path());
    if (name.empty()) {
        // The search may have ended with some other numeric locale active.
        setlocale(LC_NUMERIC, "C");
        GTEST_SKIP() << "no locale with decimal commas is installed and localedef could not make one";
    }
    // Process locale with decimal commas.
    ASSERT_STREQ(localeconv()->decimal_point, ",");
    expect_dot_numbers();
    EXPECT_STREQ(localeconv()->decimal_point, ",") << "the caller's locale is restored";
    // Back to the dot for the whole process, so that the comma in the second half can come only
    // from the thread's own locale.
    setlocale(LC_NUMERIC, "C");

    // Thread locale with decimal commas.
    locale_t comma = newlocale(LC_NUMERIC_MASK, name.c_str(), (locale_t)0);
    ASSERT_NE(comma, (locale_t)0);
    locale_t prev = uselocale(comma);
    ASSERT_STREQ(localeconv()->decimal_point, ",");
    expect_dot_numbers();
    EXPECT_STREQ(localeconv()->decimal_point, ",");
    // The thread must leave the locale before it is freed, as freeing one that is in use is
    // undefined.
    uselocale(prev);
    freelocale(comma);
}
