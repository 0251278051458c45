// Log management: the fields that apply follow the choices made.
(function () {
    "use strict";
    // The retention limit applies to the rollover by size only.
    function setLimit(bDisabled) {
        var limit = document.getElementsByName("logfileretentionlimit")[0];
        if (limit) limit.disabled = bDisabled;
    }
    // The category levels apply while "Levels per category" is ticked.
    function enableAdvanced(bEnabled) {
        var ids = ["eventprocessor", "policymanagement", "uisessionmanager", "scheduler", "webui",
                   "filesystemtools", "directoryservicestools", "httpxserver", "httpxclient"];
        for (var i = 0; i < ids.length; i++) {
            var select = document.getElementsByName(ids[i])[0];
            if (select) select.disabled = !bEnabled;
        }
    }
    // The selects take the label ids; a change by mouse or keyboard applies at once.
    var all = document.querySelectorAll("#LogForm select, #LogForm input[name]");
    for (var i = 0; i < all.length; i++) if (!all[i].id) all[i].id = all[i].name;
    var rollover = document.getElementsByName("logfilerollovertype")[0];
    if (rollover) rollover.addEventListener("change", function () { setLimit(rollover.value !== "2"); });
    var advanced = document.getElementsByName("Advanced")[0];
    if (advanced) advanced.addEventListener("change", function () { enableAdvanced(advanced.checked); });
})();
