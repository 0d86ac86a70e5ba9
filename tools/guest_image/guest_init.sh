#!/bin/sh
# Init of the test guest. Every line it prints goes to the first serial port, which the VM
# process logs as "Guest Log:" lines.
#
# Its work is set by the file "guest_job" in the shared folder "shared", one "key value" per
# line:
#   seconds N        run N seconds (default 30), counting them into the file "counter"
#   context FILE     the floppy channel's host-to-guest text goes into FILE
#   progress FILE    the fraction of the run done, after every second
#   trickle FILE S   after S seconds, a trickle-up message into FILE
#   complete FILE    at the end, create FILE and stay up; without it the guest powers off
#   holdshare 1      keep the shared folder mounted from the first write on
#   mark TEXT        leave TEXT in the boot disk's last sector (a free one) for the next start,
#                    which prints "guest: disk mark TEXT"
# The shared folder is mounted only around each write (unless "holdshare"): while a 9p export
# is mounted the device state cannot be saved for a snapshot.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
while read -r module; do insmod "/lib/modules/$module.ko" 2>/dev/null; done < /lib/modules/order
echo "guest: up"

ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2
echo "<html><body>vmsteward test guest</body></html>" > /www/index.html
httpd -p 80 -h /www && echo "guest: serving port 80"

hold_share=
share_up() {
  grep -q ' /mnt 9p ' /proc/mounts && return 0
  mount -t 9p -o trans=virtio,version=9p2000.L,cache=none shared /mnt 2>/dev/null
}
share_down() { [ -n "$hold_share" ] || umount /mnt 2>/dev/null; }
# put NAME TEXT: replaces the shared file NAME whole, so the host never reads half of it.
put() {
  share_up || { echo "guest: no shared folder for $1"; return 1; }
  printf '%s' "$2" > "/mnt/.$1.part" && mv "/mnt/.$1.part" "/mnt/$1"
  share_down
}
copy_in() {  # copy_in FILE NAME: a local file into the shared folder
  share_up || return 1
  cp "$1" "/mnt/.$2.part" && mv "/mnt/.$2.part" "/mnt/$2"
  share_down
}

: > /tmp/job
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  if share_up; then
    cp /mnt/guest_job /tmp/job 2>/dev/null
    share_down
    break
  fi
  sleep 1
done
setting() { sed -n "s/^$1 //p" /tmp/job | head -n 1; }
# The boot disk keeps what the guest wrote on it between starts of the machine.
for attempt in 1 2 3 4 5; do [ -b /dev/sda ] && break; sleep 1; done
if [ -b /dev/sda ]; then
  last=$(( $(cat /sys/block/sda/size) - 1 ))
  old_mark=$(dd if=/dev/sda bs=512 skip="$last" count=1 2>/dev/null | tr -d '\000')
  [ -n "$old_mark" ] && echo "guest: disk mark $old_mark"
  mark=$(setting mark)
  if [ -n "$mark" ]; then
    printf '%s' "$mark" | dd of=/dev/sda bs=512 seek="$last" conv=sync,fsync 2>/dev/null &&
      echo "guest: disk marked"
  fi
fi
seconds=$(setting seconds); seconds=${seconds:-30}
context=$(setting context)
progress=$(setting progress)
trickle=$(setting trickle)
complete=$(setting complete)
hold_share=$(setting holdshare)

# The floppy channel: host-to-guest text at 0 (up to the first zero byte, 14335 bytes at
# most), its flag at 28670; taking the message clears the flag.
if [ -n "$context" ]; then
  flag=0
  for attempt in $(seq 60); do
    fdflush /dev/fd0 2>/dev/null
    dd if=/dev/fd0 of=/tmp/floppy bs=512 count=56 2>/dev/null
    flag=$(dd if=/tmp/floppy bs=1 skip=28670 count=1 2>/dev/null | od -An -tu1 | tr -d ' ')
    [ "$flag" = 1 ] && break
    sleep 1
  done
  if [ "$flag" = 1 ]; then
    head -c 14335 /tmp/floppy | tr -d '\000' > /tmp/context
    copy_in /tmp/context "$context" && echo "guest: context in $context"
    dd if=/tmp/floppy of=/tmp/sector bs=512 skip=55 count=1 2>/dev/null
    printf '\000' | dd of=/tmp/sector bs=1 seek=510 conv=notrunc 2>/dev/null
    dd if=/tmp/sector of=/dev/fd0 bs=512 seek=55 conv=notrunc,fsync 2>/dev/null
  else
    echo "guest: no floppy message"
  fi
fi

n=0
while [ "$n" -lt "$seconds" ]; do
  sleep 1
  n=$((n + 1))
  put counter "$n"
  if [ -n "$progress" ]; then
    if [ "$n" -ge "$seconds" ]; then fraction=1; else fraction=$(printf '0.%03d' $((n * 1000 / seconds))); fi
    put "$progress" "$fraction"
  fi
  if [ -n "$trickle" ] && [ "$n" = "${trickle#* }" ]; then
    put "${trickle%% *}" "<guest_second>$n</guest_second>" && echo "guest: trickle sent"
  fi
done
echo "guest: done after $n seconds"
if [ -n "$complete" ]; then
  put "$complete" "" && echo "guest: completion file written"
  while true; do sleep 60; done
fi
sync
poweroff -f
