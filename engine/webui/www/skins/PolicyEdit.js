// The policy editor: query rules, object lists, the schedule's fields and the preview.
(function () {
    "use strict";
    var form = document.getElementById("PolicyForm");

    function xmlEscape(s) {
        return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
            .replace(/"/g, "&quot;").replace(/'/g, "&apos;");
    }
    function byId(id) { return document.getElementById(id); }
    function setEnabled(id, on) { var e = byId(id); if (e) e.disabled = !on; }

    // The selects of the recurrence kinds: only the chosen kind's are in use.
    function disableScheduleRecurrence(kind) {
        var monthly = kind === "monthly" || kind === "day1" || kind === "day2";
        if (kind === "monthly") kind = byId("day2").checked ? "day2" : "day1";
        if (monthly && !byId("day1").checked && !byId("day2").checked) byId("day1").checked = true;
        if (monthly) byId("monthly").checked = true;
        setEnabled("DayOfWeek1", kind === "weekly");
        setEnabled("day1", monthly);
        setEnabled("day2", monthly);
        setEnabled("MonthlyDay", monthly && kind === "day1");
        setEnabled("DayOfMonth", monthly && kind === "day2");
        setEnabled("DayOfWeek2", monthly && kind === "day2");
    }
    var kinds = form.querySelectorAll("input[data-recurrence]");
    for (var k = 0; k < kinds.length; k++) {
        kinds[k].addEventListener("change", function (e) { disableScheduleRecurrence(e.currentTarget.id); });
    }

    function querySource() {
        var filter = byId("SourceFilter").checked;
        byId("QueryList").className = filter ? "SelectDisabled" : "SelectNormal";
        byId("ldap_query").className = filter ? "FormBox" : "FormBoxDisabled";
    }
    byId("SourceEditor").addEventListener("change", querySource);
    byId("SourceFilter").addEventListener("change", querySource);

    // A new rule travels as its XML record, escaped once more, as the
    // editor's own options do.
    byId("AddRule").addEventListener("click", function () {
        var attribute = byId("RuleAttribute").value, op = byId("RuleOperator");
        var value = byId("RuleValue").value;
        if (!attribute) return;
        var record = "<QueryRule><AttributeName>" + xmlEscape(attribute) + "</AttributeName><Operator>" +
            op.value + "</Operator><Value>" + xmlEscape(value) + "</Value></QueryRule>";
        var option = new Option(attribute + " " + op.options[op.selectedIndex].text + " " + value,
                                xmlEscape(record));
        byId("QueryList").add(option);
        byId("RuleValue").value = "";
    });
    function removeSelected(id) {
        var list = byId(id);
        for (var i = list.options.length - 1; i >= 0; i--) if (list.options[i].selected) list.remove(i);
    }
    byId("RemoveRule").addEventListener("click", function () { removeSelected("QueryList"); });
    byId("AttributeHelp").addEventListener("click", function () {
        window.open("/QV/AttributeHelp.html", "AttributeHelp", "width=640,height=600,scrollbars=yes");
    });

    // The object picker fills the list named by "id" through setSelectedObject.
    window.setSelectedObject = function (id, dn) {
        var list = byId(id);
        if (!list || list.tagName !== "SELECT" || !dn) return;
        for (var i = 0; i < list.options.length; i++) if (list.options[i].value === dn) return;
        list.add(new Option(dn, dn));
    };
    var buttons = document.querySelectorAll("[data-pick]");
    for (var b = 0; b < buttons.length; b++) {
        buttons[b].addEventListener("click", function (e) {
            var target = e.currentTarget;
            window.open("/QV/ObjectSelect.html?o=" + encodeURIComponent(target.getAttribute("data-kinds")) +
                        "&id=" + encodeURIComponent(target.getAttribute("data-pick")),
                        "ObjectSelect", "width=520,height=600,scrollbars=yes");
        });
    }
    var removers = document.querySelectorAll("[data-remove]");
    for (var r = 0; r < removers.length; r++) {
        removers[r].addEventListener("click", function (e) {
            removeSelected(e.currentTarget.getAttribute("data-remove"));
        });
    }

    // Every entry of the lists is submitted, and the filter percent-encoded
    // once more (the action decodes it again). The preview opens in a window
    // of its own: the editor stays as it is, unsaved settings and all.
    form.addEventListener("submit", function (e) {
        var preview = e.submitter && e.submitter.id === "PreviewButton";
        form.target = preview ? "PolicyPreview" : "";
        if (preview) window.open("", "PolicyPreview", "width=720,height=600,scrollbars=yes");
        ["QueryList", "ContainerList", "IncludeList", "ExcludeList"].forEach(function (id) {
            var list = byId(id);
            for (var i = 0; i < list.options.length; i++) list.options[i].selected = true;
        });
        var filter = byId("ldap_query"), typed = filter.value;
        filter.value = encodeURIComponent(typed);
        // The form's values are taken as the submit event ends.
        if (preview) setTimeout(function () { filter.value = typed; }, 0);
    });

    var recurrence = form.querySelector("input[name='recurrence']:checked");
    if (recurrence) disableScheduleRecurrence(recurrence.id);
    querySource();
})();
