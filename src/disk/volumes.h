// What the sector access needs of the selected volume: its channel.
#pragma once

namespace volume {
class Channel;
}

// The channel of the selected logical or encrypted volume; null when the
// sectors are the BIOS drive's own.
volume::Channel* volume_channel();
