/* The device lists of the ALSA platform: PCMs and V4L2 cameras. */
#include "ko_platform_alsa_devices.h"

#include <pj/log.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <new>

// Builds the lists of audio and camera devices and translates between their UTF-16 ids and the
// UTF-8 names ALSA uses. A listing gathers PCM names from the loaded configuration or from the
// machine's hints, keeps those of the wanted direction, prefixes them to form ids and then settles
// which one is the default. Cameras take a separate path that scans a directory and queries each
// node. Results are collected in local objects and swapped out at the end, so a failed call leaves
// the caller's output as it was. The id parser undoes the prefixing, so both sides must use the
// same two prefix strings.
#define THIS_FILE "ko_platform_alsa_devices.cpp"

/* Cameras looked at in one directory. */
#define KO_ALSA_MAX_CAMERAS 64

static const char capture_prefix[] = "capture/";
static const char render_prefix[] = "render/";

/* --- text ------------------------------------------------------------------ */

bool ko_alsa_utf8_to_utf16(const std::string &in, std::u16string *out)
{
    std::u16string r;
    r.reserve(in.size());
    const unsigned char *p = (const unsigned char *)in.data();
    size_t n = in.size(), i = 0;
    while (i < n) {
        pj_uint32_t c = p[i];
        // The lead byte gives the sequence length; 0 marks a byte that cannot begin a character,
        // such as a stray continuation byte. The bounds test that follows keeps the inner loop
        // from reading past the end of a truncated text.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n)
            return false;
        // Strips the length marker from the lead byte. For the bytes E2 82 AC, len is 3, the mask
        // is 0x0F and c becomes 2; the two continuation bytes then take it to 0x82 and to 0x20AC.
        if (len > 1)
            c &= 0x3Fu >> (len - 1);
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (p[i + k] & 0x3Fu);
        }
        /* Overlong forms, surrogates and values past the last plane. */
        static const pj_uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        // least[] is indexed by length, so C0 80 is refused: it decodes to 0 in two bytes, where
        // the smallest allowed value is 0x80.
        if (c < least[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            return false;
        if (c >= 0x10000) {
            // Values above 0xFFFF need a surrogate pair: 0x1F600 leaves 0xF600, whose upper ten
            // bits give 0xD83D and lower ten 0xDE00.
            c -= 0x10000;
            r.push_back((char16_t)(0xD800 + (c >> 10)));
            r.push_back((char16_t)(0xDC00 + (c & 0x3FF)));
        } else {
            r.push_back((char16_t)c);
        }
        i += len;
    }
    out->swap(r);
    return true;
}

bool ko_alsa_utf16_to_utf8(const std::u16string &in, std::string *out)
{
    std::string r;
    r.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        pj_uint32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate must be followed by a low one. The index test comes first so that a
            // pair cut off at the end of the text is refused without reading beyond it.
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                return false;
            // Rejoins the pair and steps over its second half: 0xD83D 0xDE00 gives 0x10000 +
            // 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[++i] - 0xDC00u);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            r.push_back((char)c);
        } else if (c < 0x800) {
            r.push_back((char)(0xC0 | (c >> 6)));
            r.push_back((char)(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            r.push_back((char)(0xE0 | (c >> 12)));
            r.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            r.push_back((char)(0x80 | (c & 0x3F)));
        } else {
            r.push_back((char)(0xF0 | (c >> 18)));
            r.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
            r.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            r.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    out->swap(r);
    return true;
}

// Accepts "capture/hw:0" as the name "hw:0" with capture true. The outputs are written only on
// success, and running out of memory also answers false, so a caller cannot tell it from a foreign
// id.
bool ko_alsa_parse_audio_id(const std::u16string &id, std::string *pcm_name, bool *capture)
{
    /* Longer than any name plus its prefix: not ours. */
    if (id.size() > KO_ALSA_MAX_PCM_NAME + sizeof(capture_prefix))
        return false;
    std::string s;
    try {
        if (!ko_alsa_utf16_to_utf8(id, &s))
            return false;
        for (int k = 0; k < 2; ++k) {
            const char *prefix = k == 0 ? capture_prefix : render_prefix;
            size_t len = strlen(prefix);
            // The strict comparison refuses a bare prefix, so an accepted name has at least one
            // byte.
            if (s.size() > len && s.compare(0, len, prefix) == 0) {
                std::string name = s.substr(len);
                // The first length test counted UTF-16 units; this one counts UTF-8 bytes, which
                // can be more. An embedded NUL would cut the name short once it is passed on as a
                // C string.
                if (name.size() > KO_ALSA_MAX_PCM_NAME || name.find('\0') != std::string::npos)
                    return false;
                *pcm_name = std::move(name);
                *capture = k == 0;
                return true;
            }
        }
    } catch (const std::bad_alloc &) {
    }
    return false;
}

/* A name as a listing shows it: newlines of a description become ", ",
 * control characters go, the length is cut at a character boundary. */
static std::string clean_desc(const char *text)
{
    std::string r;
    // Bounds the read as well as the result: a long text is looked at for at most twice the output
    // limit, even if much of it is dropped.
    size_t n = strnlen(text, KO_ALSA_MAX_DESC * 2);
    for (size_t i = 0; i < n && r.size() < KO_ALSA_MAX_DESC; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\n') {
            // A leading newline adds nothing, so the result does not begin with a separator.
            // "Card\nFront" becomes "Card, Front".
            if (!r.empty())
                r += ", ";
        } else if (c >= 0x20 && c != 0x7F) {
            r.push_back((char)c);
        }
    }
    if (r.size() > KO_ALSA_MAX_DESC)
        r.resize(KO_ALSA_MAX_DESC);
    /* A last character the cut left short goes whole. */
    size_t lead = r.size();
    // Steps back over the trailing continuation bytes, at most four, to find the lead byte of the
    // last character. If the cut left E2 82, the lead asks for three bytes but two are present, so
    // both are dropped.
    while (lead > 0 && r.size() - lead < 4 && ((unsigned char)r[lead - 1] & 0xC0) == 0x80)
        --lead;
    if (lead > 0 && ((unsigned char)r[lead - 1] & 0x80)) {
        unsigned char c = (unsigned char)r[lead - 1];
        size_t len = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        if (r.size() - (lead - 1) < len)
            r.resize(lead - 1);
    }
    return r;
}

/* --- PCMs ------------------------------------------------------------------ */

namespace {

// One PCM as found, before it is split by direction. Both flags can be set, and the entry then
// appears in the capture list and in the render list.
struct pcm_entry
{
    std::string name;
    std::string desc;
    bool input;
    bool output;
};

bool good_pcm_name(const char *name)
{
    // Looks one byte past the limit, enough to tell a name of exactly the maximum length from a
    // longer one without scanning the rest.
    size_t n = strnlen(name, KO_ALSA_MAX_PCM_NAME + 1);
    if (n == 0 || n > KO_ALSA_MAX_PCM_NAME)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if ((unsigned char)name[i] < 0x20 || name[i] == 0x7F)
            return false;
    }
    return true;
}

// Silently skips a missing or unsuitable name and anything beyond the device limit. The strings
// are copied into the entry, so the caller may release its own right after the call.
void add_entry(std::vector<pcm_entry> *out, const char *name, const char *desc,
               const char *ioid)
{
    if (out->size() >= KO_ALSA_MAX_DEVICES || !name || !good_pcm_name(name))
        return;
    pcm_entry e;
    e.name = name;
    e.desc = desc ? clean_desc(desc) : std::string();
    if (e.desc.empty())
        e.desc = e.name;
    // A missing ioid means both directions. Any text other than the two exact words sets neither
    // flag, and the entry is then left out of both lists.
    e.input = !ioid || strcmp(ioid, "Input") == 0;
    e.output = !ioid || strcmp(ioid, "Output") == 0;
    out->push_back(std::move(e));
}

void list_hints(std::vector<pcm_entry> *out)
{
    void **hints = nullptr;
    int err = snd_device_name_hint(-1, "pcm", &hints);
    if (err < 0) {
        PJ_LOG(3, (THIS_FILE, "no PCM name hints: %s", snd_strerror(err)));
        return;
    }
    // The hint array ends with a null pointer. Each string fetched from it is a separate
    // allocation, owned here and freed on the normal path and on the exception path alike.
    for (void **h = hints; *h && out->size() < KO_ALSA_MAX_DEVICES; ++h) {
        char *name = snd_device_name_get_hint(*h, "NAME");
        char *desc = snd_device_name_get_hint(*h, "DESC");
        char *ioid = snd_device_name_get_hint(*h, "IOID");
        try {
            add_entry(out, name, desc, ioid);
        } catch (const std::bad_alloc &) {
            free(name);
            free(desc);
            free(ioid);
            snd_device_name_free_hint(hints);
            throw;
        }
        free(name);
        free(desc);
        free(ioid);
    }
    snd_device_name_free_hint(hints);
}

// Returns null when the key is absent or not a string. The text belongs to the configuration node,
// so it must be copied before the tree is deleted.
const char *config_string(snd_config_t *node, const char *key)
{
    snd_config_t *n = nullptr;
    const char *s = nullptr;
    if (snd_config_search(node, key, &n) < 0 || snd_config_get_string(n, &s) < 0)
        return nullptr;
    return s;
}

/* The PCM definitions of a loaded configuration, read the way the name
 * hints read the machine's: a definition that takes arguments or says
 * "hint.show off" is not a device. */
void list_config(snd_config_t *tree, std::vector<pcm_entry> *out)
{
    snd_config_t *pcms = nullptr;
    if (snd_config_search(tree, "pcm", &pcms) < 0 ||
        snd_config_get_type(pcms) != SND_CONFIG_TYPE_COMPOUND)
        return;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, pcms)
    {
        if (out->size() >= KO_ALSA_MAX_DEVICES)
            break;
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id = nullptr;
        snd_config_t *x = nullptr;
        // Finding "@args" is the reason to skip: such a definition is a template like plug, which
        // cannot be opened without its arguments.
        if (snd_config_get_id(n, &id) < 0 || snd_config_get_type(n) != SND_CONFIG_TYPE_COMPOUND ||
            snd_config_search(n, "@args", &x) >= 0)
            continue;
        // Only a value that reads as false hides the entry. A missing key, or one that is not a
        // boolean, leaves it listed.
        if (snd_config_search(n, "hint.show", &x) >= 0 && snd_config_get_bool(x) == 0)
            continue;
        add_entry(out, id, config_string(n, "hint.description"), config_string(n, "hint.ioid"));
    }
}

// Tests by really opening the PCM and closing it again, so the answer reflects the present moment:
// a device that is busy now counts as not opening.
bool default_opens(const ko_alsa_config &config, bool capture)
{
    snd_pcm_t *pcm = nullptr;
    if (ko_alsa_open_pcm(config, "default", capture, &pcm) < 0)
        return false;
    snd_pcm_close(pcm);
    return true;
}

/* The audio list of one direction, default first flagged. */
void list_audio(const ko_alsa_config &config, bool capture, std::vector<ko_platform_device> *out)
{
    std::vector<pcm_entry> pcms;
    if (config.tree())
        list_config(config.tree(), &pcms);
    else
        list_hints(&pcms);
    // Asked once per listing, ahead of the loop, because the answer decides both the flags set
    // there and the two fallbacks after it.
    const bool has_default = default_opens(config, capture);
    const std::string prefix = capture ? capture_prefix : render_prefix;
    bool listed_default = false;
    for (const pcm_entry &e : pcms) {
        if (!(capture ? e.input : e.output))
            continue;
        ko_platform_device d;
        if (!ko_alsa_utf8_to_utf16(prefix + e.name, &d.id))
            continue;
        // A failed conversion leaves d.name untouched, so the id stands in for it. A bad
        // description costs only the label, whereas a bad name above drops the device.
        if (!ko_alsa_utf8_to_utf16(e.desc, &d.name))
            d.name = d.id;
        d.is_enabled = true;
        d.is_default = has_default && e.name == "default";
        listed_default = listed_default || d.is_default;
        out->push_back(std::move(d));
    }
    // Covers a "default" that opens but was not among the entries kept for this direction. The id
    // is plain ASCII, so its conversion has no malformed input to refuse.
    if (has_default && !listed_default) {
        ko_platform_device d;
        ko_alsa_utf8_to_utf16(prefix + "default", &d.id);
        d.name = u"Default";
        d.is_enabled = true;
        d.is_default = true;
        out->insert(out->begin(), std::move(d));
    }
    // With "front" and "null" listed and no working default, "front" gets the flag. An empty list
    // stays without one.
    if (!has_default && !out->empty())
        (*out)[0].is_default = true;
}

/* --- cameras --------------------------------------------------------------- */

void list_cameras(const std::string &dir, std::vector<ko_platform_device> *out)
{
    // A directory that cannot be opened gives an empty list, not an error.
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    std::vector<unsigned> numbers;
    struct dirent *e;
    while ((e = readdir(d)) != nullptr && numbers.size() < KO_ALSA_MAX_CAMERAS) {
        const char *n = e->d_name;
        if (strncmp(n, "video", 5) != 0)
            continue;
        // The name must be "video" followed by one to three digits and nothing else, which also
        // keeps atoi within 0 to 999.
        size_t digits = strspn(n + 5, "0123456789");
        if (digits == 0 || digits > 3 || n[5 + digits] != '\0')
            continue;
        numbers.push_back((unsigned)atoi(n + 5));
    }
    closedir(d);
    // readdir gives no useful order. Sorting the numbers rather than the names puts video2 ahead
    // of video10.
    std::sort(numbers.begin(), numbers.end());
    for (unsigned num : numbers) {
        std::string path = dir + "/video" + std::to_string(num);
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct v4l2_capability cap;
        memset(&cap, 0, sizeof(cap));
        int r = ioctl(fd, VIDIOC_QUERYCAP, &cap);
        close(fd);
        if (r < 0)
            continue;
        // One physical device can expose several nodes. When device_caps is filled in, it
        // describes this node alone, so a node that carries only metadata is not taken for a
        // camera.
        pj_uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps
                                                                      : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE))
            continue;
        // One byte longer than the driver's field, so the text is terminated even when the card
        // name fills it.
        char card[sizeof(cap.card) + 1];
        memcpy(card, cap.card, sizeof(cap.card));
        card[sizeof(cap.card)] = '\0';
        ko_platform_device dev;
        if (!ko_alsa_utf8_to_utf16(path, &dev.id))
            continue;
        if (!ko_alsa_utf8_to_utf16(clean_desc(card), &dev.name) || dev.name.empty())
            dev.name = dev.id;
        dev.is_enabled = true;
        dev.is_default = false;
        out->push_back(std::move(dev));
    }
}

} // namespace

ko_hresult ko_alsa_list_class(const ko_alsa_config &config, const std::string &video_dir,
                              int device_class, std::vector<ko_platform_device> *out)
{
    if (!out)
        return KO_E_POINTER;
    try {
        // Collected apart from *out, so an exception halfway through a listing does not leave the
        // caller with a partial one.
        std::vector<ko_platform_device> r;
        switch (device_class) {
        case KO_DEVICE_CLASS_AUDIO_CAPTURE:
        case KO_DEVICE_CLASS_AUDIO_RENDER:
            list_audio(config, device_class == KO_DEVICE_CLASS_AUDIO_CAPTURE, &r);
            break;
        case KO_DEVICE_CLASS_VIDEO_CAPTURE:
            list_cameras(video_dir, &r);
            break;
        default:
            return KO_E_INVALIDARG;
        }
        out->swap(r);
    } catch (const std::bad_alloc &) {
        return KO_E_OUTOFMEMORY;
    }
    return KO_S_OK;
}

// Runs a full listing, including the trial open of "default", and copies the id of the first
// flagged entry. Video is refused because cameras are listed without a default.
ko_hresult ko_alsa_default_id(const ko_alsa_config &config, int device_class,
                              std::u16string *id)
{
    if (!id)
        return KO_E_POINTER;
    if (device_class != KO_DEVICE_CLASS_AUDIO_CAPTURE &&
        device_class != KO_DEVICE_CLASS_AUDIO_RENDER)
        return KO_E_INVALIDARG;
    std::vector<ko_platform_device> list;
    ko_hresult hr = ko_alsa_list_class(config, std::string(), device_class, &list);
    if (KO_FAILED(hr))
        return hr;
    for (const ko_platform_device &d : list) {
        if (d.is_default) {
            try {
                *id = d.id;
            } catch (const std::bad_alloc &) {
                return KO_E_OUTOFMEMORY;
            }
            return KO_S_OK;
        }
    }
    return KO_E_NOT_FOUND;
}
