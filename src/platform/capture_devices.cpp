#include "platform/capture_devices.h"

#include <alsa/asoundlib.h>

namespace talven::platform {

// Counts the capture PCM devices of the sound cards; a sound server's virtual sources are not
// devices of their own.
int CountActiveCaptureEndpoints() {
    int count = 0;
    int card = -1;
    while (snd_card_next(&card) == 0 && card >= 0) {
        char name[32];
        snprintf(name, sizeof name, "hw:%d", card);
        snd_ctl_t* ctl = nullptr;
        if (snd_ctl_open(&ctl, name, 0) < 0) continue;
        int device = -1;
        while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
            snd_pcm_info_t* info;
            snd_pcm_info_alloca(&info);
            snd_pcm_info_set_device(info, static_cast<unsigned>(device));
            snd_pcm_info_set_subdevice(info, 0);
            snd_pcm_info_set_stream(info, SND_PCM_STREAM_CAPTURE);
            if (snd_ctl_pcm_info(ctl, info) == 0) ++count;
        }
        snd_ctl_close(ctl);
    }
    return count;
}

}  // namespace talven::platform
