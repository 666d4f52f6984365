#include "runtimehost/RuntimeHostModels.hpp"

namespace plovtern {

std::string_view toString(RuntimeEventKind kind) {
    switch (kind) {
        case RuntimeEventKind::ambientTick: return "ambient.tick";
        case RuntimeEventKind::clickHead: return "click.head";
        case RuntimeEventKind::dragStart: return "drag.start";
        case RuntimeEventKind::drop: return "drop";
        case RuntimeEventKind::pointerClose: return "pointer.close";
        case RuntimeEventKind::pointerSwat: return "pointer.swat";
        case RuntimeEventKind::pointerToyWand: return "pointer.toy_wand";
        case RuntimeEventKind::locomotionStroll: return "locomotion.stroll";
        case RuntimeEventKind::locomotionWindowTopStroll: return "locomotion.window_top_stroll";
        case RuntimeEventKind::locomotionSystemBarStroll: return "locomotion.system_bar_stroll";
        case RuntimeEventKind::playbackFinished: return "playback.finished";
        case RuntimeEventKind::movementFinished: return "movement.finished";
    }
    return "ambient.tick";
}

}  // namespace plovtern
