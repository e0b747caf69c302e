// Opens what Qt Core asks of ICU (collators, calendars and zone names for a few locales, the
// converters of common encodings, the zone list) and fails when any of it fails: run by
// packaging/shrink_icu.py against the smaller ICU data it makes, before that is bundled.
#include <stdio.h>
#include <unicode/ucol.h>
#include <unicode/ucal.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>
int main(void) {
    int bad = 0;
    const char* locales[] = {"zh_CN", "en_US", "de_DE", "C", ""};
    for (int i = 0; i < 5; i++) {
        UErrorCode e = U_ZERO_ERROR;
        UCollator* c = ucol_open(locales[i], &e);
        printf("ucol_open(%s): %s\n", locales[i], u_errorName(e));
        if (U_FAILURE(e)) bad = 1; else ucol_close(c);
        e = U_ZERO_ERROR;
        UChar tz[64]; u_uastrcpy(tz, "Asia/Shanghai");
        UCalendar* cal = ucal_open(tz, -1, locales[i], UCAL_GREGORIAN, &e);
        UChar name[128]; int n = 0;
        if (U_SUCCESS(e)) n = ucal_getTimeZoneDisplayName(cal, UCAL_STANDARD, locales[i], name, 128, &e);
        printf("ucal(%s): %s (%d)\n", locales[i], u_errorName(e), n);
        if (U_FAILURE(e)) bad = 1; else ucal_close(cal);
    }
    const char* cnvs[] = {"GBK", "GB18030", "Big5", "Shift_JIS", "EUC-KR", "windows-1252", "ISO-8859-2", "KOI8-R"};
    for (int i = 0; i < 8; i++) {
        UErrorCode e = U_ZERO_ERROR;
        UConverter* u = ucnv_open(cnvs[i], &e);
        printf("ucnv_open(%s): %s\n", cnvs[i], u_errorName(e));
        if (U_FAILURE(e)) bad = 1; else ucnv_close(u);
    }
    UErrorCode e = U_ZERO_ERROR; UEnumeration* en = ucal_openTimeZones(&e);
    printf("ucal_openTimeZones: %s\n", u_errorName(e)); if (U_FAILURE(e)) bad = 1; else uenum_close(en);
    return bad;
}
