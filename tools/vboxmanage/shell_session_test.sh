#!/usr/bin/env bash
# A plain shell session with the stand-in first on PATH: create a machine whose scripted guest
# writes into a shared folder, start it, pause it, snapshot it, restore it and remove it.
# Usage: shell_session_test.sh <directory holding VBoxManage>
set -euo pipefail
export PATH="$(cd "$1" && pwd):$PATH"
work=$(mktemp -d)
trap 'VBoxManage -q controlvm demo poweroff >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
export VBOX_USER_HOME="$work/home" HOME="$work"
slot="$work/slot"
mkdir -p "$slot/shared"
cd "$slot"

fail() { echo "FAILED: $*" >&2; exit 1; }
state() { VBoxManage -q showvminfo demo --machinereadable | sed -n 's/^VMState="\(.*\)"$/\1/p'; }
wait_for() { for _ in $(seq 1 200); do [ -e "$1" ] && return 0; sleep 0.05; done; fail "no $1"; }

cat > guest.vdi <<'GUEST'
log guest up
write hello.txt hello from the guest
progress progress.txt 0.25
run 1
progress progress.txt 0.5
run 1
write late.txt written after the snapshot
GUEST

VBoxManage -q createvm --name demo --basefolder "$slot" --ostype Linux26_64 --register
VBoxManage -q storagectl demo --name "Hard Disk Controller" --add ide --controller PIIX4
VBoxManage -q storageattach demo --storagectl "Hard Disk Controller" --port 0 --device 0 \
    --type hdd --medium "$slot/guest.vdi"
VBoxManage -q sharedfolder add demo --name shared --hostpath "$slot/shared"
VBoxManage -q startvm demo --type headless | grep -q 'has been successfully started' || fail startvm
[ "$(state)" = running ] || fail "not running after startvm"
wait_for "$slot/shared/hello.txt"
[ "$(cat "$slot/shared/hello.txt")" = "hello from the guest" ] || fail "hello.txt content"

VBoxManage -q controlvm demo pause
[ "$(state)" = paused ] || fail "not paused"
VBoxManage -q snapshot demo take checkpoint 2>/dev/null | grep -q '^Snapshot taken. UUID: ' || fail "snapshot take"
VBoxManage -q snapshot demo list | grep -q 'Name: checkpoint (UUID: .*) \*' || fail "snapshot list"
VBoxManage -q controlvm demo poweroff 2>/dev/null
[ "$(state)" = poweroff ] || fail "not off"
# As in VirtualBox, the session takes a moment to close after a power-off.
early=$(VBoxManage -q snapshot demo restorecurrent 2>&1 || true)
case "$early" in *"(or being unlocked)"*) ;; *) fail "session closed at once: $early" ;; esac
sleep 1.1

rm -f "$slot/shared/hello.txt"
VBoxManage -q snapshot demo restorecurrent 2>/dev/null | grep -q "^Restoring snapshot 'checkpoint'" || fail restore
[ "$(state)" = saved ] || fail "not saved after restore"
VBoxManage -q startvm demo --type headless >/dev/null
wait_for "$slot/shared/late.txt"
[ ! -e "$slot/shared/hello.txt" ] || fail "the restored guest started over"
VBoxManage -q controlvm demo poweroff 2>/dev/null
sleep 1.1

VBoxManage -q storagectl demo --name "Hard Disk Controller" --remove
VBoxManage -q unregistervm demo --delete 2>/dev/null
VBoxManage -q closemedium disk "$slot/guest.vdi" --delete 2>/dev/null
[ ! -e "$slot/demo" ] || fail "machine folder left"
[ ! -e "$slot/guest.vdi" ] || fail "disk left"
[ -z "$(VBoxManage -q list vms)" ] || fail "machine still registered"
grep -q '"VBoxManage","-q","startvm","demo","--type","headless"' "$VBOX_USER_HOME/calls.log" || fail "call log"
echo "shell session passed"
