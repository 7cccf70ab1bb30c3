// The exported vzJSON interface: thin forwarders to the JSON library that the
// library parses with, so hooks set here also serve the library's own parsing.
#include <cjson/cJSON.h>
#include <locale.h>
#include <stddef.h>

#include "zep_link.h"

// The exported record is declared in the public header without the JSON
// library's header; the two must stay one layout.
static_assert(sizeof(vzJSON) == sizeof(cJSON), "vzJSON layout");
static_assert(offsetof(vzJSON, next) == offsetof(cJSON, next), "vzJSON layout");
static_assert(offsetof(vzJSON, prev) == offsetof(cJSON, prev), "vzJSON layout");
static_assert(offsetof(vzJSON, child) == offsetof(cJSON, child), "vzJSON layout");
static_assert(offsetof(vzJSON, type) == offsetof(cJSON, type), "vzJSON layout");
static_assert(offsetof(vzJSON, valuestring) == offsetof(cJSON, valuestring), "vzJSON layout");
static_assert(offsetof(vzJSON, valueint) == offsetof(cJSON, valueint), "vzJSON layout");
static_assert(offsetof(vzJSON, valuedouble) == offsetof(cJSON, valuedouble), "vzJSON layout");
static_assert(offsetof(vzJSON, string) == offsetof(cJSON, string), "vzJSON layout");
static_assert(sizeof(vzJSON_Hooks) == sizeof(cJSON_Hooks), "vzJSON hooks layout");
static_assert(vzJSON_False == cJSON_False && vzJSON_True == cJSON_True && vzJSON_NULL == cJSON_NULL &&
                  vzJSON_Number == cJSON_Number && vzJSON_String == cJSON_String && vzJSON_Array == cJSON_Array &&
                  vzJSON_Object == cJSON_Object && vzJSON_Raw == cJSON_Raw && vzJSON_IsReference == cJSON_IsReference &&
                  vzJSON_StringIsConst == cJSON_StringIsConst,
              "vzJSON type bits");

namespace {

cJSON *c(vzJSON *p) { return reinterpret_cast<cJSON *>(p); }
const cJSON *c(const vzJSON *p) { return reinterpret_cast<const cJSON *>(p); }
vzJSON *v(cJSON *p) { return reinterpret_cast<vzJSON *>(p); }

// Numbers must use "." whatever locale the application set; the calling
// thread runs in the "C" numeric locale for the length of a parse or print.
class CNumericScope {
  public:
    CNumericScope() {
        static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", (locale_t)0);
        if (c_locale != (locale_t)0) prev_ = uselocale(c_locale);
    }
    ~CNumericScope() {
        if (prev_ != (locale_t)0) uselocale(prev_);
    }
    CNumericScope(const CNumericScope &) = delete;
    CNumericScope &operator=(const CNumericScope &) = delete;

  private:
    locale_t prev_ = (locale_t)0;
};

} // namespace

extern "C" {

const char *vzJSON_Version(void) { return cJSON_Version(); }

void vzJSON_InitHooks(vzJSON_Hooks *hooks) {
    if (hooks == NULL) {
        cJSON_InitHooks(NULL);
        return;
    }
    cJSON_Hooks h;
    h.malloc_fn = hooks->malloc_fn;
    h.free_fn = hooks->free_fn;
    cJSON_InitHooks(&h);
}

vzJSON *vzJSON_Parse(const char *value) {
    CNumericScope scope;
    return v(cJSON_Parse(value));
}

vzJSON *vzJSON_ParseWithOpts(const char *value, const char **return_parse_end, vzJSON_bool require_null_terminated) {
    CNumericScope scope;
    return v(cJSON_ParseWithOpts(value, return_parse_end, require_null_terminated));
}

char *vzJSON_Print(const vzJSON *item) {
    CNumericScope scope;
    return cJSON_Print(c(item));
}

char *vzJSON_PrintUnformatted(const vzJSON *item) {
    CNumericScope scope;
    return cJSON_PrintUnformatted(c(item));
}

char *vzJSON_PrintBuffered(const vzJSON *item, int prebuffer, vzJSON_bool fmt) {
    CNumericScope scope;
    return cJSON_PrintBuffered(c(item), prebuffer, fmt);
}

vzJSON_bool vzJSON_PrintPreallocated(vzJSON *item, char *buffer, const int length, const vzJSON_bool format) {
    CNumericScope scope;
    return cJSON_PrintPreallocated(c(item), buffer, length, format);
}

void vzJSON_Delete(vzJSON *item) { cJSON_Delete(c(item)); }
int vzJSON_GetArraySize(const vzJSON *array) { return cJSON_GetArraySize(c(array)); }
vzJSON *vzJSON_GetArrayItem(const vzJSON *array, int index) { return v(cJSON_GetArrayItem(c(array), index)); }
vzJSON *vzJSON_GetObjectItem(const vzJSON *object, const char *string) {
    return v(cJSON_GetObjectItem(c(object), string));
}
vzJSON *vzJSON_GetObjectItemCaseSensitive(const vzJSON *object, const char *string) {
    return v(cJSON_GetObjectItemCaseSensitive(c(object), string));
}
vzJSON_bool vzJSON_HasObjectItem(const vzJSON *object, const char *string) {
    return cJSON_HasObjectItem(c(object), string);
}
const char *vzJSON_GetErrorPtr(void) { return cJSON_GetErrorPtr(); }

vzJSON_bool vzJSON_IsInvalid(const vzJSON *const item) { return cJSON_IsInvalid(c(item)); }
vzJSON_bool vzJSON_IsFalse(const vzJSON *const item) { return cJSON_IsFalse(c(item)); }
vzJSON_bool vzJSON_IsTrue(const vzJSON *const item) { return cJSON_IsTrue(c(item)); }
vzJSON_bool vzJSON_IsBool(const vzJSON *const item) { return cJSON_IsBool(c(item)); }
vzJSON_bool vzJSON_IsNull(const vzJSON *const item) { return cJSON_IsNull(c(item)); }
vzJSON_bool vzJSON_IsNumber(const vzJSON *const item) { return cJSON_IsNumber(c(item)); }
vzJSON_bool vzJSON_IsString(const vzJSON *const item) { return cJSON_IsString(c(item)); }
vzJSON_bool vzJSON_IsArray(const vzJSON *const item) { return cJSON_IsArray(c(item)); }
vzJSON_bool vzJSON_IsObject(const vzJSON *const item) { return cJSON_IsObject(c(item)); }
vzJSON_bool vzJSON_IsRaw(const vzJSON *const item) { return cJSON_IsRaw(c(item)); }

vzJSON *vzJSON_CreateNull(void) { return v(cJSON_CreateNull()); }
vzJSON *vzJSON_CreateTrue(void) { return v(cJSON_CreateTrue()); }
vzJSON *vzJSON_CreateFalse(void) { return v(cJSON_CreateFalse()); }
vzJSON *vzJSON_CreateBool(vzJSON_bool boolean) { return v(cJSON_CreateBool(boolean)); }
vzJSON *vzJSON_CreateNumber(double num) { return v(cJSON_CreateNumber(num)); }
vzJSON *vzJSON_CreateString(const char *string) { return v(cJSON_CreateString(string)); }
vzJSON *vzJSON_CreateRaw(const char *raw) { return v(cJSON_CreateRaw(raw)); }
vzJSON *vzJSON_CreateArray(void) { return v(cJSON_CreateArray()); }
vzJSON *vzJSON_CreateObject(void) { return v(cJSON_CreateObject()); }
vzJSON *vzJSON_CreateIntArray(const int *numbers, int count) { return v(cJSON_CreateIntArray(numbers, count)); }
vzJSON *vzJSON_CreateFloatArray(const float *numbers, int count) { return v(cJSON_CreateFloatArray(numbers, count)); }
vzJSON *vzJSON_CreateDoubleArray(const double *numbers, int count) {
    return v(cJSON_CreateDoubleArray(numbers, count));
}
vzJSON *vzJSON_CreateStringArray(const char **strings, int count) { return v(cJSON_CreateStringArray(strings, count)); }

void vzJSON_AddItemToArray(vzJSON *array, vzJSON *item) { cJSON_AddItemToArray(c(array), c(item)); }
void vzJSON_AddItemToObject(vzJSON *object, const char *string, vzJSON *item) {
    cJSON_AddItemToObject(c(object), string, c(item));
}
void vzJSON_AddItemToObjectCS(vzJSON *object, const char *string, vzJSON *item) {
    cJSON_AddItemToObjectCS(c(object), string, c(item));
}
void vzJSON_AddItemReferenceToArray(vzJSON *array, vzJSON *item) { cJSON_AddItemReferenceToArray(c(array), c(item)); }
void vzJSON_AddItemReferenceToObject(vzJSON *object, const char *string, vzJSON *item) {
    cJSON_AddItemReferenceToObject(c(object), string, c(item));
}
vzJSON *vzJSON_DetachItemFromArray(vzJSON *array, int which) { return v(cJSON_DetachItemFromArray(c(array), which)); }
void vzJSON_DeleteItemFromArray(vzJSON *array, int which) { cJSON_DeleteItemFromArray(c(array), which); }
vzJSON *vzJSON_DetachItemFromObject(vzJSON *object, const char *string) {
    return v(cJSON_DetachItemFromObject(c(object), string));
}
void vzJSON_DeleteItemFromObject(vzJSON *object, const char *string) { cJSON_DeleteItemFromObject(c(object), string); }
void vzJSON_InsertItemInArray(vzJSON *array, int which, vzJSON *newitem) {
    cJSON_InsertItemInArray(c(array), which, c(newitem));
}
void vzJSON_ReplaceItemInArray(vzJSON *array, int which, vzJSON *newitem) {
    cJSON_ReplaceItemInArray(c(array), which, c(newitem));
}
void vzJSON_ReplaceItemInObject(vzJSON *object, const char *string, vzJSON *newitem) {
    cJSON_ReplaceItemInObject(c(object), string, c(newitem));
}
vzJSON *vzJSON_Duplicate(const vzJSON *item, vzJSON_bool recurse) { return v(cJSON_Duplicate(c(item), recurse)); }
void vzJSON_Minify(char *json) { cJSON_Minify(json); }
double vzJSON_SetNumberHelper(vzJSON *object, double number) { return cJSON_SetNumberHelper(c(object), number); }

} // extern "C"
