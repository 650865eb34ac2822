/* A C host written against the earlier talven_c.h named the records by their struct tags, as C
 * code often does; those declarations must still compile now that the C names are the records
 * of voice_helper.h. Compiled only (see CMakeLists.txt). */
#include <talven/talven_c.h>

int main(void) {
    struct TalvenRTCConfig rtc = {"app", 0, "room", "user", 0, "vek", 0, 0, 0};
    struct TalvenAIConfig ai = {0, 0, 0, 0.7f, 1024, 0, 1.0f};
    struct TalvenOpenAPIAuth auth = {0, 0};
    const TalvenRTCConfig* same = &rtc;
    (void)ai;
    (void)auth;
    return same->app_id[0] == 'a' ? 0 : 1;
}
