#!/usr/bin/env python3
"""lock-holder.py MACHINE: holds a write lock on a machine of a real VirtualBox, as another
management application does, until its standard input closes. It says "locked" once it holds
the lock. It needs the Python bindings VirtualBox installs ("vboxapi"); VBOX_USER_HOME names the
home, as for VBoxManage.
"""
import sys

from vboxapi import VirtualBoxManager

manager = VirtualBoxManager(None, None)
vbox = manager.getVirtualBox()
machine = vbox.findMachine(sys.argv[1])
try:
    session = manager.getSessionObject()
except TypeError:  # VirtualBox 6.0 and older want the VirtualBox object
    session = manager.getSessionObject(vbox)
machine.lockMachine(session, manager.constants.LockType_Write)
print("locked", flush=True)
sys.stdin.read()
session.unlockMachine()
