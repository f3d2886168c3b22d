// What a host may ask of the library itself (osptk_extensions.h): the words for an error number,
// from the one table the toolkit's own lines and docs/errors.md take them from, and the version.
#include "error_names.h"
#include "osptk_extensions.h"

#define OSPTK_TEXT_OF(x) #x
#define OSPTK_TEXT(x) OSPTK_TEXT_OF(x)

extern "C" OSPTK_EXT_API const char *osptk_error_text(int error) noexcept {
    const zelkor::ErrorName *row = zelkor::error_name(error);
    return row != nullptr ? row->words : "unknown error";
}

extern "C" OSPTK_EXT_API const char *osptk_version(void) noexcept {
    return OSPTK_TEXT(OSPTK_VERSION_MAJOR) "." OSPTK_TEXT(OSPTK_VERSION_MINOR) "." OSPTK_TEXT(
        OSPTK_VERSION_PATCH);
}

extern "C" OSPTK_EXT_API int osptk_version_number(void) noexcept {
    return OSPTK_VERSION_NUMBER;
}
