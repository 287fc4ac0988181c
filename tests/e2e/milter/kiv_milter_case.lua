-- One mail passed to a milter as an MTA passes it, with the milter's final
-- answer and changes checked. Globals (miltertest -D): socket (the milter's),
-- subject, body, rcpts (the recipients, separated by "|", each with its ESMTP
-- arguments after blanks), reply (an SMFIR_ name), checks (separated by "|":
-- an MT_ name and its parameters separated by tabs, "!" first for a change
-- that must not be asked for). Prints "PASS" when everything held, else
-- "FAIL" and what did not.
local unpack = table.unpack or unpack

local function split(text, separator)
    local parts = {}
    for part in string.gmatch(text, "[^" .. separator .. "]+") do
        table.insert(parts, part)
    end
    return parts
end

local function step(name, failure, conn)
    if failure ~= nil then
        error(name .. " failed: " .. failure)
    end
    if conn ~= nil and mt.getreply(conn) ~= SMFIR_CONTINUE then
        error(name .. " answered " .. tostring(mt.getreply(conn)))
    end
end

local function run()
    mt.set_timeout(60)
    local conn = mt.connect(socket, 100, 0.1)
    if conn == nil then
        error("no milter at " .. socket)
    end
    step("conninfo", mt.conninfo(conn, "mta.example", "127.0.0.1"), conn)
    step("mailfrom", mt.mailfrom(conn, "<a@example.org>"), conn)
    for _, recipient in ipairs(split(rcpts, "|")) do
        step("rcptto " .. recipient, mt.rcptto(conn, unpack(split(recipient, " "))), conn)
    end
    step("header", mt.header(conn, "Subject", subject), conn)
    step("eoh", mt.eoh(conn), conn)
    step("body", mt.bodystring(conn, body .. "\r\n"), conn)
    step("eom", mt.eom(conn), nil)
    if mt.getreply(conn) ~= _G[reply] then
        error("end of message answered " .. tostring(mt.getreply(conn)) .. ", not " .. reply)
    end
    for _, check in ipairs(split(checks, "|")) do
        local wanted = string.sub(check, 1, 1) ~= "!"
        local fields = split(wanted and check or string.sub(check, 2), "\t")
        local operation = table.remove(fields, 1)
        if mt.eom_check(conn, _G[operation], unpack(fields)) ~= wanted then
            error((wanted and "missing: " or "unwanted: ") .. check)
        end
    end
    mt.disconnect(conn)
end

local passed, failure = pcall(run)
print(passed and "PASS" or "FAIL " .. tostring(failure))
