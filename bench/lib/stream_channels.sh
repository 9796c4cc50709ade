# Sourced by the stream benchmarks that record to WAV: multicast on lo, tone senders to
# multicast groups, the logger's settings for stream channels recording 16-bit WAV at 48 kHz
# stereo, and an ffmpeg that decodes a channel's source to WAV beside it. Needs WORK and
# PIDS (bench_workdir) and, for the settings, DATA and RUN (bench_run).

# bench_multicast: lo takes multicast, and 224.0.0.0/4 goes through it (in the namespace).
bench_multicast() {
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo 2>/dev/null || true
}

# bench_tone_senders COUNT PREFIX HZ: COUNT ffmpeg senders of a stereo tone as MPEG-TS with
# MP2 audio at 192 kbit/s, in real time, to the groups PREFIX.1, PREFIX.2 ... port 5004.
bench_tone_senders() {
  k=0
  while [ "$k" -lt "$1" ]; do
    ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i "sine=frequency=$3:sample_rate=48000" -ac 2 \
      -c:a mp2 -b:a 192k -f mpegts "udp://$2.$((k + 1)):5004?pkt_size=1316&ttl=1" 2>>"$WORK/senders.log" &
    PIDS="$PIDS $!"
    k=$((k + 1))
  done
}

# bench_wav_settings N SOURCE_FUNCTION: the settings and recording state of N stream channels
# s0, s1 ... recording `SOURCE_FUNCTION i` as 16-bit WAV at 48 kHz stereo into RUN/archive/s<i>.
bench_wav_settings() {
  channels="" states="" k=0
  while [ "$k" -lt "$1" ]; do
    sep=$([ "$k" -gt 0 ] && echo , || true)
    channels="$channels$sep{\"id\":\"s$k\",\"sourceType\":\"stream\",\"streamUrl\":\"$("$2" "$k")\",\"format\":\"pcm16\",\"sampleRate\":48000,\"channels\":2,\"recordingPath\":\"$RUN/archive/s$k\"}"
    states="$states$sep{\"channelId\":\"s$k\",\"deviceName\":\"\",\"channels\":2,\"sampleRate\":48000,\"bitDepth\":16}"
    k=$((k + 1))
  done
  echo "{\"channels\":[$channels]}" >"$DATA/settings.json"
  echo "{\"recording\":[$states]}" >"$DATA/recording_state.json"
}

# bench_decode_to_wav ADDRESS FILE: execs ffmpeg decoding the logger's stream address to a WAV
# at 48 kHz stereo (a udp://@group address as ffmpeg names it, with room for bursts).
bench_decode_to_wav() {
  src=$1
  case $src in udp://@*) src="udp://${src#udp://@}?fifo_size=1000000&overrun_nonfatal=1" ;; esac
  exec ffmpeg -hide_banner -loglevel error -nostdin -i "$src" -c:a pcm_s16le -ar 48000 -ac 2 -f wav "$2" \
    2>>"$RUN/ffmpeg.log"
}
