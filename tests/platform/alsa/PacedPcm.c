/* An ALSA PCM for the device tests: plays nothing at real-time pace, as a
 * card would, and takes only periods that are whole multiples of
 * `period_frames` (16-bit stereo frames; at most 64 of them per period) and
 * 2..64 periods per buffer, as the JACK plug-in takes multiples of its
 * server's period. It takes its data in its transfer callback, as
 * PulseAudio's plug-in does, so a rewind cannot take back what it holds.
 * Used through a private ALSA configuration:
 *   pcm_type.cwpaced { lib "/path/libasound_module_pcm_cwpaced.so" }
 *   pcm.paced256 { type cwpaced period_frames 256 }
 * `fail_after N` makes the device fail for good (ENODEV, a card unplugged)
 * once N frames were taken; `rate N` offers that rate alone.
 * cwpaced_running() tells the tests how many of its streams are running,
 * cwpaced_sounding() how many of them still have sound (samples other than
 * silence) to play. A global lock guards every stream's state, since those
 * queries come from the test's thread.
 * Threads: ALSA calls it on whichever thread uses the PCM, one at a time. */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  snd_pcm_ioplug_t io;
  snd_pcm_uframes_t written; /* frames taken since the last prepare */
  snd_pcm_uframes_t played;  /* frames heard since the last prepare */
  int running;
  struct timespec t0; /* when played last caught up with the clock */
  snd_pcm_uframes_t at0;
  long failAfter; /* < 0: never */
  snd_pcm_uframes_t loudEnd; /* the frame after the last one that is not silence */
} paced_t;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_running;
static paced_t* g_streams[64];

static void Advance(paced_t* p);

int cwpaced_running(void) { return __atomic_load_n(&g_running, __ATOMIC_SEQ_CST); }

int cwpaced_sounding(void) {
  int n = 0;
  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < 64; ++i) {
    paced_t* p = g_streams[i];
    if (!p || !p->running) continue;
    Advance(p);
    if (p->played < p->loudEnd) ++n;
  }
  pthread_mutex_unlock(&g_lock);
  return n;
}

static void SetRunning(paced_t* p, int running) {
  if (p->running != running) __atomic_add_fetch(&g_running, running ? 1 : -1, __ATOMIC_SEQ_CST);
  p->running = running;
}

static double Seconds(const struct timespec* a, const struct timespec* b) {
  return (double)(b->tv_sec - a->tv_sec) + (double)(b->tv_nsec - a->tv_nsec) / 1e9;
}

static void Advance(paced_t* p) {
  if (!p->running) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  snd_pcm_uframes_t due = p->at0 + (snd_pcm_uframes_t)(Seconds(&p->t0, &now) * p->io.rate);
  if (due >= p->written) {
    /* Ran dry: the clock starts again with the next data. */
    p->played = p->written;
    p->t0 = now;
    p->at0 = p->written;
  } else {
    p->played = due;
  }
}

static snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  pthread_mutex_lock(&g_lock);
  Advance(p);
  const snd_pcm_sframes_t at = (snd_pcm_sframes_t)(p->played % io->buffer_size);
  pthread_mutex_unlock(&g_lock);
  return at;
}

static snd_pcm_sframes_t Transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                  snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  paced_t* p = io->private_data;
  const unsigned int frameBytes = io->channels * (unsigned int)snd_pcm_format_physical_width(io->format) / 8;
  const unsigned char* data =
      (const unsigned char*)areas[0].addr + areas[0].first / 8 + offset * (areas[0].step / 8);
  const unsigned char quiet = io->format == SND_PCM_FORMAT_U8 ? 0x80 : 0;
  snd_pcm_uframes_t loud = 0;
  for (snd_pcm_uframes_t i = 0; i < size * frameBytes; ++i) {
    if (data[i] != quiet) loud = i / frameBytes + 1;
  }
  pthread_mutex_lock(&g_lock);
  Advance(p);
  if (p->failAfter >= 0 && p->written >= (snd_pcm_uframes_t)p->failAfter) {
    pthread_mutex_unlock(&g_lock);
    return -ENODEV;
  }
  if (p->written == p->played && p->running) {
    clock_gettime(CLOCK_MONOTONIC, &p->t0);
    p->at0 = p->written;
  }
  if (loud) p->loudEnd = p->written + loud;
  p->written += size;
  pthread_mutex_unlock(&g_lock);
  return (snd_pcm_sframes_t)size;
}

static int Start(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  pthread_mutex_lock(&g_lock);
  SetRunning(p, 1);
  clock_gettime(CLOCK_MONOTONIC, &p->t0);
  p->at0 = p->played;
  pthread_mutex_unlock(&g_lock);
  return 0;
}

static int Stop(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  pthread_mutex_lock(&g_lock);
  Advance(p);
  SetRunning(p, 0);
  p->loudEnd = 0; /* what was queued is dropped */
  pthread_mutex_unlock(&g_lock);
  return 0;
}

static int Prepare(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  pthread_mutex_lock(&g_lock);
  p->written = p->played = p->at0 = p->loudEnd = 0;
  SetRunning(p, 0);
  pthread_mutex_unlock(&g_lock);
  return 0;
}

static int Close(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  pthread_mutex_lock(&g_lock);
  SetRunning(p, 0);
  for (int i = 0; i < 64; ++i)
    if (g_streams[i] == p) g_streams[i] = NULL;
  pthread_mutex_unlock(&g_lock);
  close(io->poll_fd);
  free(p);
  return 0;
}

static const snd_pcm_ioplug_callback_t kCallbacks = {
    .start = Start, .stop = Stop, .pointer = Pointer, .transfer = Transfer, .close = Close, .prepare = Prepare,
};

SND_PCM_PLUGIN_DEFINE_FUNC(cwpaced) {
  snd_config_iterator_t it, next;
  long periodFrames = 256, failAfter = -1, rate = 0;
  int err;
  (void)root;
  snd_config_for_each(it, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(it);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
    if (!strcmp(id, "period_frames")) {
      if (snd_config_get_integer(n, &periodFrames) < 0 || periodFrames <= 0) return -EINVAL;
      continue;
    }
    if (!strcmp(id, "fail_after")) {
      if (snd_config_get_integer(n, &failAfter) < 0) return -EINVAL;
      continue;
    }
    if (!strcmp(id, "rate")) {
      if (snd_config_get_integer(n, &rate) < 0 || rate <= 0) return -EINVAL;
      continue;
    }
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
  paced_t* p = calloc(1, sizeof(*p));
  if (!p) return -ENOMEM;
  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "Cuewell paced test PCM";
  p->io.callback = &kCallbacks;
  p->io.private_data = p;
  p->failAfter = failAfter;
  p->io.poll_fd = eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
  p->io.poll_events = POLLOUT;
  p->io.mmap_rw = 0;
  if ((err = snd_pcm_ioplug_create(&p->io, name, stream, mode)) < 0) {
    close(p->io.poll_fd);
    free(p);
    return err;
  }
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16_LE};
  unsigned int periodBytes[64];
  for (int k = 0; k < 64; ++k) periodBytes[k] = (unsigned int)((k + 1) * periodFrames * 4);
  if ((err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, rate ? (unsigned int)rate : 4000,
                                              rate ? (unsigned int)rate : 192000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, periodBytes)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
    snd_pcm_ioplug_delete(&p->io);
    return err;
  }
  pthread_mutex_lock(&g_lock);
  for (int i = 0; i < 64; ++i) {
    if (!g_streams[i]) {
      g_streams[i] = p;
      break;
    }
  }
  pthread_mutex_unlock(&g_lock);
  *pcmp = p->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(cwpaced);
