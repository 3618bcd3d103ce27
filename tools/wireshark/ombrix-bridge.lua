-- Wireshark dissector for the three links of ombrixYaskawaInterface:
--   ombrix_robot   TCP 5020   robot frames between the robot controller and the bridge
--   lima           TCP 32001  LIMA XML commands between the bridge and the Ombrix application
--   ombrix_values  TCP 32002  value records from the Ombrix application
--
-- Load it with  tshark -X lua_script:ombrix-bridge.lua ...  or copy it to
-- ~/.local/lib/wireshark/plugins/.  Written for Wireshark 4.0 (Lua 5.2): bit
-- operations go through the bit module, and request/response state lives in
-- tables that are filled on the first pass only and emptied in init.

local PLUGIN_VERSION = "1.0"

set_plugin_info({
    version = PLUGIN_VERSION,
    description = "Robot frames, LIMA commands and value records of the Ombrix-Yaskawa bridge",
})

local f_tcp_stream = Field.new("tcp.stream")

-- Several PDUs can sit in one frame, and TCP may call a dissector more than
-- once per frame. pinfo.private is fresh for every dissection of a frame, so
-- a counter kept there numbers the PDUs the same way on every pass.
local function pdu_key(pinfo, name)
    local n = tonumber(pinfo.private[name] or "0") + 1
    pinfo.private[name] = tostring(n)
    return pinfo.number .. ":" .. n
end

local function stream_id()
    local f = f_tcp_stream()
    return f and f.value or -1
end

-- A relative time as NSTime, from two pinfo.rel_ts readings.
local function elapsed(from, to)
    local d = to - from
    if d < 0 then d = 0 end
    local secs = math.floor(d)
    local nsecs = math.floor((d - secs) * 1e9 + 0.5)
    if nsecs >= 1e9 then
        secs = secs + 1
        nsecs = nsecs - 1e9
    end
    return NSTime.new(secs, nsecs)
end

local function register_port(table_name, proto, old, new)
    local t = DissectorTable.get(table_name)
    if old and old ~= 0 then t:remove(old, proto) end
    if new and new ~= 0 then t:add(new, proto) end
    return new
end

---------------------------------------------------------------------------
-- Robot frames (TCP 5020)
---------------------------------------------------------------------------

local robot = Proto("ombrix_robot", "Ombrix bridge robot link")

local REQ_UNKNOWN, REQ_STATUS, REQ_JOINT_ID, REQ_JOINT_DATA = "unknown", "status", "joint id", "joint data"
local REQ_LASER_ON, REQ_LASER_OFF, REQ_LASER_MEASURE = "laser on", "laser off", "laser on and start measure"
local REQ_SET_JOINT_ID = "set joint id"

-- Reply length by the request it answers; unknown frames get no reply.
local REPLY_LENGTH = {
    [REQ_STATUS] = 4, [REQ_JOINT_ID] = 4, [REQ_JOINT_DATA] = 14,
    [REQ_LASER_ON] = 1, [REQ_LASER_OFF] = 1, [REQ_LASER_MEASURE] = 1, [REQ_SET_JOINT_ID] = 1,
}

-- The bridge's recognition order on bytes 0 to 3.
local function recognise(b0, b1, b2, b3)
    if b0 == 0x01 then
        if b1 == 0x01 and b2 == 0x06 then return REQ_STATUS end
        if b1 == 0x01 and b2 == 0x10 then return REQ_JOINT_ID end
        if b1 == 0x06 then return REQ_JOINT_DATA end
        return REQ_UNKNOWN
    end
    if b0 == 0x02 and b1 == 0x01 then
        if b2 == 0x13 and b3 == 0x01 then return REQ_LASER_ON end
        if b2 == 0x06 and b3 == 0x00 then return REQ_LASER_OFF end
        if b2 == 0x06 and b3 == 0x01 then return REQ_LASER_MEASURE end
        if b2 == 0x10 then return REQ_SET_JOINT_ID end
    end
    return REQ_UNKNOWN
end

local measure_status_names = { [0] = "recognised", [1] = "sensor link not ready", [12] = "not recognised" }
local error_names = { [0] = "no error", [1] = "sensor link down or in error" }

local rf = {
    request = ProtoField.string("ombrix_robot.request", "Request"),
    reply = ProtoField.string("ombrix_robot.reply", "Reply to"),
    frame = ProtoField.bytes("ombrix_robot.frame", "Frame bytes", base.SPACE),
    program = ProtoField.int8("ombrix_robot.program", "Program number"),
    reply_code = ProtoField.uint8("ombrix_robot.reply_code", "Reply code", base.HEX),
    error = ProtoField.uint8("ombrix_robot.error", "Error byte", base.DEC, error_names),
    state = ProtoField.uint8("ombrix_robot.state", "State bits", base.HEX),
    ready = ProtoField.bool("ombrix_robot.ready", "Sensor link ready", 8, nil, 0x08),
    laser = ProtoField.bool("ombrix_robot.laser", "Laser on", 8, nil, 0x10),
    laser_off = ProtoField.bool("ombrix_robot.laser_off", "Laser off flag", 8, nil, 0x40),
    reserved = ProtoField.bytes("ombrix_robot.reserved", "Reserved"),
    measure_status = ProtoField.uint8("ombrix_robot.measure_status", "Measurement status", base.DEC,
        measure_status_names),
    x = ProtoField.double("ombrix_robot.x", "X (mm)"),
    z = ProtoField.double("ombrix_robot.z", "Z (mm)"),
    width = ProtoField.double("ombrix_robot.width", "Width (mm)"),
    zdiff = ProtoField.double("ombrix_robot.zdiff", "Z difference (mm)"),
    area = ProtoField.double("ombrix_robot.area", "Area (mm²)"),
    response_in = ProtoField.framenum("ombrix_robot.response_in", "Response in", base.NONE, frametype.RESPONSE),
    response_to = ProtoField.framenum("ombrix_robot.response_to", "Request in", base.NONE, frametype.REQUEST),
    time = ProtoField.relative_time("ombrix_robot.time", "Time since request"),
    data = ProtoField.bytes("ombrix_robot.data", "Undecoded bytes"),
}
robot.fields = rf

local re = {
    unknown = ProtoExpert.new("ombrix_robot.unknown_frame", "Unknown robot frame: the bridge does not answer it",
        expert.group.PROTOCOL, expert.severity.WARN),
    no_request = ProtoExpert.new("ombrix_robot.no_request", "Reply without a request",
        expert.group.SEQUENCE, expert.severity.WARN),
    bad_code = ProtoExpert.new("ombrix_robot.bad_reply_code", "Reply does not start with 0x82",
        expert.group.PROTOCOL, expert.severity.WARN),
}
robot.experts = { re.unknown, re.no_request, re.bad_code }

robot.prefs.port = Pref.uint("TCP port", 5020, "TCP port of the bridge's robot server")

-- Per TCP stream: the requests still waiting for their reply, oldest first.
local robot_pending = {}
-- Per PDU key: what the first pass learned.
local robot_requests = {}   -- key -> { response_in }
local robot_replies = {}    -- key -> { kind, request_frame, request_ts } or { kind = nil }

function robot.init()
    robot_pending = {}
    robot_requests = {}
    robot_replies = {}
end

local function scaled(range)
    return range:int() / 100
end

local function add_reply_fields(tree, tvb, kind)
    tree:add(rf.reply_code, tvb(0, 1))
    if kind == REQ_STATUS then
        tree:add(rf.error, tvb(1, 1))
        local st = tree:add(rf.state, tvb(2, 1))
        st:add(rf.ready, tvb(2, 1))
        st:add(rf.laser, tvb(2, 1))
        tree:add(rf.laser_off, tvb(3, 1))
    elseif kind == REQ_JOINT_ID then
        tree:add(rf.error, tvb(1, 1))
        tree:add(rf.reserved, tvb(2, 1))
        tree:add(rf.program, tvb(3, 1))
    elseif kind == REQ_JOINT_DATA then
        tree:add(rf.measure_status, tvb(1, 1))
        tree:add(rf.reserved, tvb(2, 2))
        tree:add(rf.x, tvb(4, 2), scaled(tvb(4, 2)))
        tree:add(rf.z, tvb(6, 2), scaled(tvb(6, 2)))
        tree:add(rf.width, tvb(8, 2), scaled(tvb(8, 2)))
        tree:add(rf.zdiff, tvb(10, 2), scaled(tvb(10, 2)))
        tree:add(rf.area, tvb(12, 2), scaled(tvb(12, 2)))
    end
end

local function reply_summary(tvb, kind)
    if kind == REQ_STATUS then
        local bits = tvb(2, 1):uint()
        return string.format("error %d, %s, laser %s", tvb(1, 1):uint(),
            bit.band(bits, 0x08) ~= 0 and "ready" or "not ready", bit.band(bits, 0x10) ~= 0 and "on" or "off")
    elseif kind == REQ_JOINT_ID then
        return string.format("error %d, program %d", tvb(1, 1):uint(), tvb(3, 1):int())
    elseif kind == REQ_JOINT_DATA then
        local s = tvb(1, 1):uint()
        return string.format("%s, X %g Z %g", measure_status_names[s] or ("status " .. s),
            scaled(tvb(4, 2)), scaled(tvb(6, 2)))
    end
    return "acknowledge"
end

local function dissect_robot_request(tvb, pinfo, tree, stream)
    local key = pdu_key(pinfo, "ombrix_robot")
    local kind = recognise(tvb(0, 1):uint(), tvb(1, 1):uint(), tvb(2, 1):uint(), tvb(3, 1):uint())
    local item = tree:add(robot, tvb(0, 4), "Ombrix robot request: " .. kind)
    item:add(rf.request, tvb(0, 4), kind)
    item:add(rf.frame, tvb(0, 4))
    if kind == REQ_SET_JOINT_ID then
        item:add(rf.program, tvb(3, 1))
    end
    local info = kind
    if kind == REQ_SET_JOINT_ID then info = kind .. " " .. tvb(3, 1):int() end
    if kind == REQ_UNKNOWN then
        item:add_tvb_expert_info(re.unknown, tvb(0, 4))
        return "unknown " .. tostring(tvb(0, 4):bytes())
    end

    if not pinfo.visited then
        local queue = robot_pending[stream]
        if not queue then
            queue = {}
            robot_pending[stream] = queue
        end
        local entry = { key = key, frame = pinfo.number, ts = pinfo.rel_ts, kind = kind }
        robot_requests[key] = entry
        queue[#queue + 1] = entry
    end
    local entry = robot_requests[key]
    if entry and entry.response_in then
        item:add(rf.response_in, entry.response_in):set_generated()
    end
    return info
end

-- Returns the reply's length, or nil with the bytes still needed.
local function dissect_robot_reply(tvb, pinfo, tree, stream)
    local remaining = tvb:len()
    local queue = robot_pending[stream]
    local known
    if pinfo.visited then
        -- The key this reply gets below: pdu_key runs only for a complete reply.
        local n = tonumber(pinfo.private["ombrix_robot"] or "0") + 1
        known = robot_replies[pinfo.number .. ":" .. n]
    end

    local kind
    if known then
        kind = known.kind
    elseif not pinfo.visited then
        kind = queue and queue[1] and queue[1].kind
    end
    local length
    if kind then
        length = REPLY_LENGTH[kind]
        if remaining < length then
            return nil, length - remaining
        end
    else
        -- No request to go by: everything that is there.
        length = remaining
    end

    local key = pdu_key(pinfo, "ombrix_robot")
    if not pinfo.visited then
        if kind then
            local req = table.remove(queue, 1)
            req.response_in = pinfo.number
            robot_replies[key] = { kind = kind, request_frame = req.frame, request_ts = req.ts }
        else
            robot_replies[key] = { kind = nil }
        end
    end
    local rep = robot_replies[key] or {}

    local r = tvb(0, length)
    local item = tree:add(robot, r, "Ombrix robot reply" .. (kind and (" to " .. kind) or ""))
    if kind then
        item:add(rf.reply, r, kind)
        add_reply_fields(item, r:tvb(), kind)
        if r(0, 1):uint() ~= 0x82 then
            item:add_tvb_expert_info(re.bad_code, r(0, 1))
        end
        if rep.request_frame then
            item:add(rf.response_to, rep.request_frame):set_generated()
            item:add(rf.time, elapsed(rep.request_ts, pinfo.rel_ts)):set_generated()
        end
        return length, "reply to " .. kind .. ": " .. reply_summary(r:tvb(), kind)
    end
    item:add(rf.data, r)
    item:add_tvb_expert_info(re.no_request, r)
    return length, "reply without a request"
end

function robot.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    if len == 0 then return 0 end
    pinfo.cols.protocol = "Robot"
    local stream = stream_id()
    local is_request = pinfo.dst_port == robot.prefs.port
    local offset = 0
    local infos = {}
    while offset < len do
        local rest = tvb(offset):tvb()
        if is_request then
            if rest:len() < 4 then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = 4 - rest:len()
                break
            end
            infos[#infos + 1] = dissect_robot_request(rest, pinfo, tree, stream)
            offset = offset + 4
        else
            local used, more = dissect_robot_reply(rest, pinfo, tree, stream)
            if not used then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = more
                break
            end
            infos[#infos + 1] = more
            offset = offset + used
        end
    end
    if #infos > 0 then
        pinfo.cols.info = (is_request and "Request: " or "Reply: ") .. table.concat(infos, "; ")
    end
    return len
end

---------------------------------------------------------------------------
-- LIMA commands (TCP 32001)
---------------------------------------------------------------------------

local lima = Proto("lima", "LIMA command channel")

-- A message that has not ended after this many bytes is shown as it stands
-- instead of waiting for more: a bad stream must not swallow the capture.
local LIMA_MAX = 4096

local lf = {
    message = ProtoField.string("lima.message", "Message"),
    element = ProtoField.string("lima.element", "Element"),
    dir = ProtoField.string("lima.dir", "DIR"),
    cmd = ProtoField.string("lima.cmd", "CMD"),
    file = ProtoField.string("lima.file", "FILE"),
    state = ProtoField.string("lima.state", "STATE"),
    attribute = ProtoField.string("lima.attribute", "Attribute"),
    padding = ProtoField.bytes("lima.padding", "Padding"),
    response_in = ProtoField.framenum("lima.response_in", "Response in", base.NONE, frametype.RESPONSE),
    response_to = ProtoField.framenum("lima.response_to", "Request in", base.NONE, frametype.REQUEST),
    time = ProtoField.relative_time("lima.time", "Time since request"),
}
lima.fields = lf

local le = {
    refused = ProtoExpert.new("lima.refused", "Request refused", expert.group.RESPONSE_CODE, expert.severity.WARN),
    no_request = ProtoExpert.new("lima.no_request", "Reply without a request",
        expert.group.SEQUENCE, expert.severity.WARN),
    unterminated = ProtoExpert.new("lima.unterminated", "No end of message within the size limit",
        expert.group.PROTOCOL, expert.severity.WARN),
}
lima.experts = { le.refused, le.no_request, le.unterminated }

lima.prefs.port = Pref.uint("TCP port", 32001, "TCP port of the Ombrix application's command channel")

local lima_pending = {}
local lima_requests = {}
local lima_replies = {}

function lima.init()
    lima_pending = {}
    lima_requests = {}
    lima_replies = {}
end

local function utf8_char(code)
    if code < 0x80 then return string.char(code) end
    if code < 0x800 then
        return string.char(0xC0 + math.floor(code / 0x40), 0x80 + code % 0x40)
    end
    if code < 0x10000 then
        return string.char(0xE0 + math.floor(code / 0x1000), 0x80 + math.floor(code / 0x40) % 0x40,
            0x80 + code % 0x40)
    end
    if code < 0x110000 then
        return string.char(0xF0 + math.floor(code / 0x40000), 0x80 + math.floor(code / 0x1000) % 0x40,
            0x80 + math.floor(code / 0x40) % 0x40, 0x80 + code % 0x40)
    end
    return nil
end

local named_entities = { amp = "&", lt = "<", gt = ">", quot = '"', apos = "'" }

local function decode_entities(text)
    return (text:gsub("&(#?[%w]+);", function(name)
        if named_entities[name] then return named_entities[name] end
        local code
        if name:match("^#[xX]%x+$") then
            code = tonumber(name:sub(3), 16)
        elseif name:match("^#%d+$") then
            code = tonumber(name:sub(2), 10)
        end
        return code and utf8_char(code) or nil
    end))
end

-- End of the start tag: the first '>' outside a quoted value, or the end.
local function start_tag_end(text)
    local quote = nil
    for i = 1, #text do
        local c = text:sub(i, i)
        if quote then
            if c == quote then quote = nil end
        elseif c == '"' or c == "'" then
            quote = c
        elseif c == ">" then
            return i
        end
    end
    return #text
end

-- Length of the message at the start of text: up to the '>' of a
-- self-closing element, or through its closing tag. nil while incomplete.
local function lima_message_length(text)
    local quote = nil
    local n = #text
    local i = 1
    while i <= n do
        local c = text:sub(i, i)
        if quote then
            if c == quote then quote = nil end
        elseif c == '"' or c == "'" then
            quote = c
        elseif c == ">" then
            if i > 1 and text:sub(i - 1, i - 1) == "/" then return i end
            local name = text:match("^<%s*([^%s/>]+)")
            if not name then return i end
            local close = text:find("</" .. name:gsub("%p", "%%%0") .. "%s*>", i + 1)
            if not close then return nil end
            local _, e = text:find(">", close)
            return e
        end
        i = i + 1
    end
    return nil
end

local attribute_fields = { DIR = lf.dir, CMD = lf.cmd, FILE = lf.file, STATE = lf.state }

-- Adds the element's attributes; returns them decoded by name.
local function add_lima_attributes(tree, tvb, text)
    local attrs = {}
    local head = text:sub(1, start_tag_end(text))
    local pos = 1
    while true do
        local s, e, name, vstart, value = head:find('[%s]([%a_][%w_%.:%-]*)%s*=%s*"()([^"]*)"', pos)
        if not s then break end
        local decoded = decode_entities(value)
        if attrs[name] == nil then attrs[name] = decoded end
        local field = attribute_fields[name]
        local range = tvb(vstart - 1, #value)
        if #value == 0 then range = tvb(vstart - 1, 0) end
        if field then
            tree:add(field, range, decoded)
        else
            tree:add(lf.attribute, range, name .. "=" .. decoded)
        end
        pos = e + 1
    end
    return attrs
end

local function dissect_lima_message(tvb, pinfo, tree, stream, is_request, length, complete)
    local key = pdu_key(pinfo, "lima")
    local r = tvb(0, length)
    local text = r:string()
    local item = tree:add(lima, r, "LIMA " .. (is_request and "request" or "reply"))
    item:add(lf.message, r, text)
    local element = text:match("^<%s*([^%s/>]+)")
    if element then item:add(lf.element, r, element) end
    if not complete then
        item:add_tvb_expert_info(le.unterminated, r)
    end
    local attrs = add_lima_attributes(item, r:tvb(), text)
    local summary = (attrs.DIR or "?") .. " " .. (attrs.CMD or "?")
    if attrs.FILE then summary = summary .. " " .. attrs.FILE end
    if attrs.STATE then summary = summary .. " " .. attrs.STATE end

    if is_request then
        if not pinfo.visited then
            local queue = lima_pending[stream]
            if not queue then
                queue = {}
                lima_pending[stream] = queue
            end
            local entry = { frame = pinfo.number, ts = pinfo.rel_ts, cmd = attrs.CMD }
            lima_requests[key] = entry
            queue[#queue + 1] = entry
        end
        local entry = lima_requests[key]
        if entry and entry.response_in then
            item:add(lf.response_in, entry.response_in):set_generated()
        end
        return summary
    end

    if not pinfo.visited then
        local queue = lima_pending[stream]
        local req = queue and table.remove(queue, 1)
        if req then
            req.response_in = pinfo.number
            lima_replies[key] = { request_frame = req.frame, request_ts = req.ts, cmd = req.cmd }
        else
            lima_replies[key] = {}
        end
    end
    local rep = lima_replies[key] or {}
    if rep.request_frame then
        item:add(lf.response_to, rep.request_frame):set_generated()
        item:add(lf.time, elapsed(rep.request_ts, pinfo.rel_ts)):set_generated()
        if attrs.DIR ~= "ReplyOk" or attrs.CMD ~= rep.cmd then
            item:add_tvb_expert_info(le.refused, r, string.format("Request refused: DIR=%s CMD=%s (asked for %s)",
                tostring(attrs.DIR), tostring(attrs.CMD), tostring(rep.cmd)))
            summary = summary .. " [refused]"
        end
    else
        item:add_tvb_expert_info(le.no_request, r)
    end
    return summary
end

local function is_space(c)
    return c == " " or c == "\t" or c == "\r" or c == "\n" or c == "\v" or c == "\f"
end

function lima.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    if len == 0 then return 0 end
    pinfo.cols.protocol = "LIMA"
    local stream = stream_id()
    local is_request = pinfo.dst_port == lima.prefs.port
    local offset = 0
    local infos = {}
    while offset < len do
        -- Line ends and blanks between messages belong to no message.
        local pad = 0
        while offset + pad < len and is_space(tvb(offset + pad, 1):string()) do pad = pad + 1 end
        if pad > 0 then
            tree:add(lf.padding, tvb(offset, pad))
            offset = offset + pad
            if offset >= len then break end
        end
        local text = tvb(offset):raw()
        local length = lima_message_length(text)
        local complete = true
        if not length then
            if #text < LIMA_MAX then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
                break
            end
            length = math.min(#text, LIMA_MAX)
            complete = false
        end
        infos[#infos + 1] = dissect_lima_message(tvb(offset, length):tvb(), pinfo, tree, stream, is_request,
            length, complete)
        offset = offset + length
    end
    if #infos > 0 then
        pinfo.cols.info = (is_request and "Request: " or "Reply: ") .. table.concat(infos, "; ")
    end
    return len
end

---------------------------------------------------------------------------
-- Value records (TCP 32002)
---------------------------------------------------------------------------

local values = Proto("ombrix_values", "Ombrix value stream")

-- A real record is some 50 bytes. Without a ';' this far into the data the
-- bytes are shown as they stand, so a capture that begins inside a record or
-- a stream of something else cannot hold everything behind it in reassembly.
local RECORD_MAX = 512

local vf = {
    record = ProtoField.string("ombrix_values.record", "Record"),
    status = ProtoField.int32("ombrix_values.status", "Status"),
    x = ProtoField.double("ombrix_values.x", "X"),
    z = ProtoField.double("ombrix_values.z", "Z"),
    width = ProtoField.double("ombrix_values.width", "Width"),
    zdiff = ProtoField.double("ombrix_values.zdiff", "Z difference"),
    area = ProtoField.double("ombrix_values.area", "Area"),
    extra = ProtoField.string("ombrix_values.extra", "Unused field"),
    padding = ProtoField.bytes("ombrix_values.padding", "Padding"),
    fragment = ProtoField.bytes("ombrix_values.fragment", "Bytes without record end"),
}
values.fields = vf

local ve = {
    unterminated = ProtoExpert.new("ombrix_values.unterminated", "No ';' within the record size limit",
        expert.group.PROTOCOL, expert.severity.WARN),
    empty = ProtoExpert.new("ombrix_values.empty", "Empty record", expert.group.PROTOCOL, expert.severity.NOTE),
}
values.experts = { ve.unterminated, ve.empty }

values.prefs.port = Pref.uint("TCP port", 32002, "TCP port of the Ombrix application's value stream")

local value_fields = { vf.x, vf.z, vf.width, vf.zdiff, vf.area }

-- atof/atoi: leading white space skipped, the longest number prefix read,
-- text without one gives 0.
local function leading_number(text)
    local s = text:match("^[ \t\r\n\v\f]*(.*)$")
    local lower = s:lower()
    local sign = 1
    local body = s
    local c = s:sub(1, 1)
    if c == "+" or c == "-" then
        if c == "-" then sign = -1 end
        body = s:sub(2)
        lower = lower:sub(2)
    end
    if lower:sub(1, 8) == "infinity" or lower:sub(1, 3) == "inf" then return sign * math.huge end
    if lower:sub(1, 3) == "nan" then return 0 / 0 end
    local digits = body:match("^%d*%.?%d*")
    if not digits:find("%d") then return 0 end
    local exp = body:sub(#digits + 1):match("^[eE][+-]?%d+")
    local v = tonumber(digits .. (exp or ""))
    if not v and digits:sub(-1) == "." then v = tonumber(digits:sub(1, -2) .. (exp or "")) end
    return sign * (v or 0)
end

local function leading_int(text)
    local digits = text:match("^[ \t\r\n\v\f]*([+-]?%d+)")
    return digits and tonumber(digits) or 0
end

local function dissect_record(tvb, pinfo, tree, offset, length)
    -- length includes the ';'
    local r = tvb(offset, length)
    local text = tvb(offset, length - 1):raw()
    local item = tree:add(vf.record, r, text)
    item:set_text("Record: " .. text)
    if #text == 0 then
        item:add_proto_expert_info(ve.empty)
        return
    end
    local index = 0
    local pos = 1
    local summary
    while pos <= #text do
        local comma = text:find(",", pos, true)
        local field_end = comma and comma - 1 or #text
        local field = text:sub(pos, field_end)
        local range = tvb(offset + pos - 1, #field)
        if index == 0 then
            local status = leading_int(field)
            if status < -2147483648 or status > 2147483647 then
                status = math.fmod(status, 4294967296)
                if status > 2147483647 then status = status - 4294967296 end
                if status < -2147483648 then status = status + 4294967296 end
            end
            item:add(vf.status, range, status)
            summary = "status " .. status
        elseif index <= 5 then
            item:add(value_fields[index], range, leading_number(field))
        else
            item:add(vf.extra, range, field)
        end
        index = index + 1
        if not comma then break end
        pos = comma + 1
    end
    return summary
end

function values.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    if len == 0 then return 0 end
    pinfo.cols.protocol = "Values"
    local subtree = tree:add(values, tvb())
    local offset = 0
    local count = 0
    while offset < len do
        local pad = 0
        while offset + pad < len and is_space(tvb(offset + pad, 1):string()) do pad = pad + 1 end
        if pad > 0 then
            subtree:add(vf.padding, tvb(offset, pad))
            offset = offset + pad
            if offset >= len then break end
        end
        local rest = tvb(offset):raw()
        local semi = rest:find(";", 1, true)
        if semi then
            dissect_record(tvb, pinfo, subtree, offset, semi)
            count = count + 1
            offset = offset + semi
        elseif #rest < RECORD_MAX then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
            break
        else
            local frag = subtree:add(vf.fragment, tvb(offset))
            frag:add_proto_expert_info(ve.unterminated)
            offset = len
        end
    end
    subtree:append_text(string.format(", %d record%s", count, count == 1 and "" or "s"))
    pinfo.cols.info = string.format("%d value record%s", count, count == 1 and "" or "s")
    return len
end

---------------------------------------------------------------------------
-- Ports
---------------------------------------------------------------------------

local robot_port, lima_port, values_port

local function register_all()
    robot_port = register_port("tcp.port", robot, robot_port, robot.prefs.port)
    lima_port = register_port("tcp.port", lima, lima_port, lima.prefs.port)
    values_port = register_port("tcp.port", values, values_port, values.prefs.port)
end

robot.prefs_changed = register_all
lima.prefs_changed = register_all
values.prefs_changed = register_all
register_all()
